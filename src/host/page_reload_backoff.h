// When to load the page again after its web process was lost: at once after
// a quiet spell, then after 1 s, 2 s, 4 s… (at most 30 s) while the losses
// go on, so that a page that keeps crashing is still shown again without the
// window spinning on it.
#pragma once

#include <chrono>
#include <optional>

namespace tarvo {

class PageReloadBackoff {
public:
    using Clock = std::chrono::steady_clock;

    // A page that ran this long since its last reload counts as well again.
    static constexpr std::chrono::seconds kQuiet{60};
    static constexpr std::chrono::seconds kFirstWait{1};
    static constexpr std::chrono::seconds kLongestWait{30};

    // The page was lost at `now`: how long to wait before loading it again.
    std::chrono::milliseconds wait_after_loss(Clock::time_point now);

private:
    int losses_ = 0;  // since the last quiet spell
    std::optional<Clock::time_point> last_reload_;
};

}  // namespace tarvo
