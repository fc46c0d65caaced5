/*
 * Sends notification text to a replaceable handler kept in a slot created on first use. When no
 * handler is set, the text goes to the log with a "Notification : " prefix.
 */
#include "platform/notify.h"

#include "base/handler_slot.h"
#include "core/log.h"

namespace tarvo {

namespace {
HandlerSlot<void(const std::string&)>& slot() {
    static HandlerSlot<void(const std::string&)> s;
    return s;
}
}  // namespace

void notify(std::string_view text) {
    std::string copy(text);
    if (auto handler = slot().get()) handler(copy);
    else write_log("Notification : " + copy);
}

NotifyHandler set_notify_handler(NotifyHandler handler) { return slot().set(std::move(handler)); }

}  // namespace tarvo
