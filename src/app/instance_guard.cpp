#include "app/instance_guard.h"

#include <chrono>
#include <variant>

#include "app/show_listener.h"

namespace tarvo {

InstanceClaim claim_single_instance(bool restart, Sleeper& sleeper) {
    int attempts = restart ? 50 : 1;
    for (;;) {
        auto taken = platform::try_instance_lock();
        if (auto* lock = std::get_if<std::unique_ptr<platform::InstanceLock>>(&taken)) {
            return {true, std::move(*lock)};
        }
        if (std::holds_alternative<std::string>(taken)) return {true, nullptr};
        if (--attempts <= 0 || !sleeper.sleep_for(std::chrono::milliseconds(200))) break;
    }
    if (!restart) (void)platform::send_show_request(show_request_line(platform::launch_activation_token()));
    return {false, nullptr};
}

}  // namespace tarvo
