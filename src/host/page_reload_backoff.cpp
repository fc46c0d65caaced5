#include "host/page_reload_backoff.h"

#include <algorithm>

namespace tarvo {

std::chrono::milliseconds PageReloadBackoff::wait_after_loss(Clock::time_point now) {
    if (!last_reload_ || now - *last_reload_ >= kQuiet) losses_ = 0;
    std::chrono::milliseconds wait{0};
    if (losses_ > 0) {
        // 1 s doubled for each loss after the second, up to the longest wait.
        const int doublings = std::min(losses_ - 1, 5);
        wait = std::min<std::chrono::milliseconds>(kFirstWait * (1 << doublings), kLongestWait);
    }
    ++losses_;
    last_reload_ = now + wait;
    return wait;
}

}  // namespace tarvo
