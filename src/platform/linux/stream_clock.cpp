/*
 * StreamClock turns each read's estimate, which errs late, into a capture time: it keeps the
 * earliest start seen over the current and previous window and carries it forward by the frames
 * read. SteadyLatency keeps a trimmed mean of the last seven latency reports.
 */
#include "platform/linux/stream_clock.h"

#include <algorithm>

namespace tarvo::platform {

void StreamClock::restart() {
    read_ = 0;
    window_start_ = 0;
    earliest_now_ = kNone;
    earliest_before_ = kNone;
    late_since_ = -1;
    least_late_ = kNone;
}

int64_t StreamClock::offset_of(int64_t frames) const {
    // The 128-bit product keeps a large frame count from overflowing; at 48000 Hz, 48000 frames
    // give 10,000,000 (one second).
    return static_cast<int64_t>(static_cast<__int128>(frames) * 10'000'000 / rate_);
}

int64_t StreamClock::time_of(int64_t estimate) {
    // Every rate/4 frames the current window's earliest start becomes the previous one's, so old
    // estimates drop out.
    if (read_ - window_start_ >= half_window()) {
        earliest_before_ = earliest_now_;
        earliest_now_ = kNone;
        window_start_ = read_;
    }
    // Each estimate says when the stream's first frame was captured.
    const int64_t start = estimate - offset_of(read_);
    const int64_t earliest = std::min(earliest_now_, earliest_before_);
    if (earliest != kNone && start - earliest >= kLate) {
        if (late_since_ < 0) {
            late_since_ = read_;
            least_late_ = start;
        } else {
            least_late_ = std::min(least_late_, start);
        }
        // Late reads lasting rate/5 frames (9600 at 48 kHz) replace both windows with their
        // earliest start.
        if (read_ - late_since_ >= lasting()) {
            // Later than the count for a while: frames were lost.
            earliest_now_ = least_late_;
            earliest_before_ = kNone;
            window_start_ = read_;
            late_since_ = -1;
        }
    } else {
        late_since_ = -1;
    }
    earliest_now_ = std::min(earliest_now_, start);
    return std::min(earliest_now_, earliest_before_) + offset_of(read_);
}

void SteadyLatency::add(int64_t latency) {
    // last_ is a ring of seven reports; count_ keeps growing past it.
    last_[count_ % kKept] = latency;
    ++count_;
    const size_t n = std::min(count_, kKept);
    std::array<int64_t, kKept> sorted = last_;
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n));
    // With three reports or more, the highest and the lowest are left out.
    const size_t cut = n >= 3 ? 1 : 0;
    int64_t sum = 0;
    for (size_t i = cut; i < n - cut; ++i) sum += sorted[i];
    value_ = sum / static_cast<int64_t>(n - 2 * cut);
}

}  // namespace tarvo::platform
