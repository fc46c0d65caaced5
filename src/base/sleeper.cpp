/*
 * Supplies the production Sleeper, built on the system clocks and a plain thread sleep.
 */
#include "base/sleeper.h"

#include <thread>

#include "base/clock.h"

namespace tarvo {

namespace {

class RealSleeper final : public Sleeper {
public:
    bool sleep_for(std::chrono::milliseconds duration) override {
        std::this_thread::sleep_for(duration);
        return true;
    }
    uint64_t unix_seconds() override { return tarvo::unix_seconds(); }
    int64_t monotonic_millis() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace

SleeperPtr real_sleeper() {
    // Built once, on the first call; every caller gets the same shared instance.
    static const SleeperPtr shared = std::make_shared<RealSleeper>();
    return shared;
}

}  // namespace tarvo
