#include "app/instance_guard.h"

#include <optional>
#include <string>

#include "app/show_listener.h"

namespace tarvo {

namespace {

using LockPtr = std::unique_ptr<platform::InstanceLock>;

// The outcome of one try of the lock: a claim when it decides, nothing
// while another instance holds the lock.
std::optional<InstanceClaim> try_claim() {
    auto taken = platform::try_instance_lock();
    if (!taken && taken.error().kind == platform::ErrorKind::LockHeld) return std::nullopt;
    InstanceClaim claim{true, nullptr, nullptr};
    if (taken) claim.lock = std::move(taken).value();
    claim.show_socket = open_show_socket(claim.lock.get());
    return claim;
}

}  // namespace

InstanceClaim claim_single_instance(bool restart, Sleeper& sleeper) {
    if (restart) {
        for (int attempts = 50;;) {
            if (auto claim = try_claim()) return std::move(*claim);
            if (--attempts <= 0 || !sleeper.sleep_for(std::chrono::milliseconds(200))) return {};
        }
    }
    const std::string line = show_request_line(platform::launch_activation_token());
    const int64_t deadline = sleeper.monotonic_millis() + kShowWait.count();
    for (;;) {
        if (auto claim = try_claim()) return std::move(*claim);
        const std::chrono::milliseconds left{deadline - sleeper.monotonic_millis()};
        if (left.count() <= 0) return {};
        // Not delivered: the instance has just taken the lock and makes its
        // socket, or its end has begun and it takes no more launches; either
        // way this launch tries again, and takes over once the lock is free.
        if (platform::send_show_request(line, left) != platform::ShowDelivery::NotDelivered) return {};
        if (!sleeper.sleep_for(kShowRetryPause)) return {};
    }
}

}  // namespace tarvo
