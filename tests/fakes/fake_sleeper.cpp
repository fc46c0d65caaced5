/*
 * Keeps simulated time and the sleep log under one mutex. Each sleep advances both clocks at once
 * and then calls the hook.
 */
#include "fakes/fake_sleeper.h"

namespace tarvo::test {

bool FakeSleeper::sleep_for(std::chrono::milliseconds duration) {
    size_t n;
    std::function<bool(size_t)> hook;
    {
        std::lock_guard lock(mutex_);
        // The limit is checked before anything is recorded. With a limit of 3, the fourth sleep
        // returns false, does not move the clocks and is not logged.
        if (limit_ > 0 && sleeps_.size() >= limit_) return false;
        sleeps_.push_back(duration);
        unix_ms_ += duration.count();
        mono_ms_ += duration.count();
        n = sleeps_.size();
        hook = hook_;
    }
    // The hook runs after the lock is released, so it can call sleeps or advance without
    // deadlocking.
    return hook ? hook(n) : true;
}

uint64_t FakeSleeper::unix_seconds() {
    std::lock_guard lock(mutex_);
    // Integer division, so 1500 ms reads as 1 second.
    return unix_ms_ / 1000;
}

int64_t FakeSleeper::monotonic_millis() {
    std::lock_guard lock(mutex_);
    return mono_ms_;
}

std::vector<std::chrono::milliseconds> FakeSleeper::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void FakeSleeper::advance(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    unix_ms_ += duration.count();
    mono_ms_ += duration.count();
}

}  // namespace tarvo::test
