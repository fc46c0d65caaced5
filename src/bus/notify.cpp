// notify(): what the program hands a notice text to, replaceable by tests.
#include "bus/notify.h"

#include "base/handler_slot.h"

namespace tarvo {

namespace {
auto& slot() { return process_slot<struct NotifyTag, void(const std::string&)>(); }
}  // namespace

void notify(std::string_view text) {
    std::string copy(text);
    if (auto handler = slot().get()) handler(copy);
}

NotifyHandler set_notify_handler(NotifyHandler handler) { return slot().set(std::move(handler)); }

}  // namespace tarvo
