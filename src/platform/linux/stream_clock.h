// Capture times for a sound stream that delivers its frames in order (a
// sound server's record stream). Each read gives an estimate of when its
// first frame was captured, taken from when the data came in; a reader woken
// late on a busy machine sees the data late, so an estimate errs late, and a
// late one would move the sound away from the picture. The stream's own
// count is exact: the time of a frame is the stream's start plus the frames
// read before it, the start being the earliest estimate of the last few
// seconds (a window, so that the sound card's clock drifting against ours is
// followed). Estimates that stay later than the count for a whole second
// mean frames were lost on the way: the count starts again from the least
// late of them.
#pragma once

#include <cstdint>
#include <limits>

namespace tarvo::platform {

class StreamClock {
public:
    explicit StreamClock(uint32_t rate) : rate_(rate) {}

    // Frames were lost (the server said so): the count no longer follows the clock.
    void restart();

    // The capture time (100-ns units) of the frame at the read position,
    // given this read's own estimate of it.
    int64_t time_of(int64_t estimate);

    // `frames` frames were read past the read position.
    void advance(uint32_t frames) { read_ += frames; }

private:
    static constexpr int64_t kNone = std::numeric_limits<int64_t>::max();
    static constexpr int64_t kWindowSeconds = 5;
    static constexpr int64_t kLate = 200'000;  // 20 ms: later than this, a read is late

    int64_t offset_of(int64_t frames) const;

    uint32_t rate_;
    int64_t read_ = 0;                 // frames read since the start
    int64_t window_start_ = 0;         // frames read when the current window began
    int64_t earliest_now_ = kNone;     // earliest start seen in the current window
    int64_t earliest_before_ = kNone;  // and in the window before it
    int64_t late_since_ = -1;          // frames read when the reads began to come in late
    int64_t least_late_ = kNone;       // the earliest start among those late reads
};

}  // namespace tarvo::platform
