// notify() and open_url(): what the program hands a notice text or an
// address to, replaceable by tests.
#include <thread>

#include "base/handler_slot.h"
#include "host/notify.h"
#include "host/toast.h"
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

}  // namespace

void notify(std::string_view text) {
    std::string copy(text);
    if (auto handler = notify_slot().get()) return handler(copy);
    std::thread(toast_thread, std::move(copy)).detach();
}

NotifyHandler set_notify_handler(NotifyHandler handler) { return notify_slot().set(std::move(handler)); }

void open_url(std::string_view address) {
    std::string copy(address);
    if (auto handler = open_url_slot().get()) return handler(copy);
    platform::launch_default_uri(copy);
}

OpenUrlHandler set_open_url_handler(OpenUrlHandler handler) { return open_url_slot().set(std::move(handler)); }

}  // namespace tarvo
