// Capture times for a sound stream that delivers its frames in order (a
// sound server's record stream). Each read gives an estimate of when its
// first frame was captured, taken from when the data came in; a reader or a
// server woken late on a busy machine sees the data late, so an estimate
// errs late, never early, and a late one would move the sound away from the
// picture (the packet placer takes a packet more than 20 ms late for a gap).
// Between two reads the stream's own count is exact: the time of a frame is
// the earliest of the last half second's estimates carried forward by the
// frames read since. The window is short so that frames lost without a word
// (a server that drops what a starved reader did not take) move the times
// within half a second at worst; the reader also says when it knows frames
// were lost (a full buffer, a suspended device), and estimates that stay late
// for a fifth of a second mean the same.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tarvo::platform {

class StreamClock {
public:
    explicit StreamClock(uint32_t rate) : rate_(rate) {}

    // Frames may have been lost: the count no longer follows the clock, and
    // the next estimate stands alone.
    void restart();

    // The capture time (100-ns units) of the frame at the read position,
    // given this read's own estimate of it.
    int64_t time_of(int64_t estimate);

    // `frames` frames were read past the read position.
    void advance(uint32_t frames) { read_ += frames; }

private:
    static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
    static constexpr int64_t kLate = 200'000;  // 20 ms: later than this, a read is late

    int64_t offset_of(int64_t frames) const;
    int64_t half_window() const { return rate_ / 4; }  // frames
    int64_t lasting() const { return rate_ / 5; }       // frames

    uint32_t rate_;
    int64_t read_ = 0;                 // frames read since the start
    int64_t window_start_ = 0;         // frames read when the current half window began
    int64_t earliest_now_ = kNone;     // earliest start seen in the current half window
    int64_t earliest_before_ = kNone;  // and in the one before it
    int64_t late_since_ = -1;          // frames read when the reads began to come in late
    int64_t least_late_ = kNone;       // the earliest start among those late reads
};

// The sound server's latency between a frame's capture and its arrival in
// the stream (a sink's render-ahead for a monitor, a source's device
// buffer), as the mean of its last reports without the highest and the
// lowest. One report is a snapshot that may fall anywhere between empty and
// full buffers (the source's part is often either nothing or a whole
// fragment), and adding each new one to the capture times would move the
// sound by up to a buffer at every report; a median of such two-valued
// reports would still jump from one value to the other. The mean moves by a
// fraction of a buffer per report, and one report far off is left out.
class SteadyLatency {
public:
    void add(int64_t latency);
    // The latency to add (100-ns units); 0 before any report.
    int64_t value() const { return value_; }
    bool known() const { return count_ > 0; }
    // Enough reports are in for the value to be steady.
    bool settled() const { return count_ >= kKept; }

private:
    static constexpr size_t kKept = 7;
    std::array<int64_t, kKept> last_{};
    size_t count_ = 0;  // reports so far
    int64_t value_ = 0;
};

}  // namespace tarvo::platform
