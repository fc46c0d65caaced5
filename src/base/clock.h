// The monotonic clock in 100-ns units (media times, pacing, time-outs).
#pragma once

#include <chrono>
#include <cstdint>

namespace tarvo {

// 100-ns ticks of the monotonic clock; only differences are meaningful.
inline int64_t monotonic_100ns() {
    auto d = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(d).count();
}

// Whole seconds since 1970-01-01 UTC; 0 for a clock set before then.
inline uint64_t unix_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

inline uint64_t unix_millis() {
    auto s = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace tarvo
