#include "platform/open_url.h"

#include "base/handler_slot.h"
#include "core/log.h"

namespace tarvo {

namespace {
HandlerSlot<void(const std::string&)>& slot() {
    static HandlerSlot<void(const std::string&)> s;
    return s;
}
}  // namespace

void open_url(std::string_view address) {
    std::string copy(address);
    if (auto handler = slot().get()) handler(copy);
    else write_log("Ouverture : " + copy);
}

OpenUrlHandler set_open_url_handler(OpenUrlHandler handler) { return slot().set(std::move(handler)); }

}  // namespace tarvo
