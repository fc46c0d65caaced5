// A simulated clock for the periodic threads: each sleep returns at once and
// moves both clocks forward by its duration. A hook runs after each sleep
// (to change shared state between turns) and decides whether the thread
// goes on; after `limit` sleeps the thread is told to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "base/sleeper.h"

namespace tarvo::test {

class FakeSleeper final : public Sleeper {
public:
    explicit FakeSleeper(uint64_t unix_start = 1'800'000'000) : unix_ms_(unix_start * 1000) {}

    // Sleeps beyond the limit return false. 0: no limit.
    void set_limit(size_t limit) { limit_ = limit; }
    // Called with the number of the sleep just done (1, 2, …), after the
    // clocks moved; false ends the thread.
    void on_sleep(std::function<bool(size_t)> hook) { hook_ = std::move(hook); }

    bool sleep_for(std::chrono::milliseconds duration) override;
    uint64_t unix_seconds() override;
    int64_t monotonic_millis() override;

    std::vector<std::chrono::milliseconds> sleeps() const;
    void advance(std::chrono::milliseconds duration);

private:
    mutable std::mutex mutex_;
    uint64_t unix_ms_;
    int64_t mono_ms_ = 5'000'000;
    size_t limit_ = 0;
    std::function<bool(size_t)> hook_;
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace tarvo::test
