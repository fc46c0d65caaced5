// Waits and clock readings of the periodic threads, behind one small
// interface so that a test can run minutes of waiting in an instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace tarvo {

class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Waits for the duration. False when the waiting thread should end now
    // (the real sleeper always gives true).
    virtual bool sleep_for(std::chrono::milliseconds duration) = 0;
    // Whole seconds since 1970-01-01 UTC; 0 for a clock set before then.
    virtual uint64_t unix_seconds() = 0;
    // Milliseconds of a monotonic clock; only differences are meaningful.
    virtual int64_t monotonic_millis() = 0;
};

using SleeperPtr = std::shared_ptr<Sleeper>;

// The real clocks and std::this_thread::sleep_for.
SleeperPtr real_sleeper();

}  // namespace tarvo
