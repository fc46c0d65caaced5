// open_url(): what the program hands an address to, replaceable by tests.
#include "platform/open_url.h"

#include "base/handler_slot.h"

namespace tarvo {

namespace {
auto& slot() { return process_slot<struct OpenUrlTag, void(const std::string&)>(); }
}  // namespace

void open_url(std::string_view address) {
    std::string copy(address);
    if (auto handler = slot().get()) return handler(copy);
    platform::launch_default_uri(copy);
}

OpenUrlHandler set_open_url_handler(OpenUrlHandler handler) { return slot().set(std::move(handler)); }

}  // namespace tarvo
