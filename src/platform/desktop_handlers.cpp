// The replaceable desktop calls notify() and open_url(). Until the desktop
// backend installs its handlers, both only write a log line.
#include "base/handler_slot.h"
#include "core/log.h"
#include "platform/notify.h"
#include "platform/open_url.h"

namespace tarvo {

namespace {

using TextSlot = HandlerSlot<void(const std::string&)>;

TextSlot& notify_slot() {
    static TextSlot s;
    return s;
}

TextSlot& open_url_slot() {
    static TextSlot s;
    return s;
}

void hand_over(TextSlot& slot, std::string_view text, const char* log_prefix) {
    std::string copy(text);
    if (auto handler = slot.get()) handler(copy);
    else write_log(log_prefix + copy);
}

}  // namespace

void notify(std::string_view text) { hand_over(notify_slot(), text, "Notification : "); }

NotifyHandler set_notify_handler(NotifyHandler handler) { return notify_slot().set(std::move(handler)); }

void open_url(std::string_view address) { hand_over(open_url_slot(), address, "Ouverture : "); }

OpenUrlHandler set_open_url_handler(OpenUrlHandler handler) { return open_url_slot().set(std::move(handler)); }

}  // namespace tarvo
