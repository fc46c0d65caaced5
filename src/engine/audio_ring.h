// The sound of one source during a recording session: 16-bit stereo frames at
// the rate of the source's device, placed by capture time on the session
// clock. Frame index f holds the sound of session time f × 10,000,000 / rate
// and lives at samples[f mod capacity]; the ring holds the frames with index
// in [written − capacity, written), and every frame of that range that no
// packet wrote is silence.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tarvo {

struct StereoFrame {
    float left = 0.0f;
    float right = 0.0f;
};

inline constexpr uint32_t kAudioOutputRate = 48'000;

struct AudioRing {
    // Every field below is guarded by `mutex`.
    std::mutex mutex;
    std::vector<int16_t> samples;  // 2 × capacity values, left then right
    uint64_t capacity = 0;         // frames
    int64_t written = 0;           // one past the highest frame index written since sizing
    uint32_t rate = kAudioOutputRate;
    uint32_t seconds = 0;
};

// A ring covering `seconds` at 48,000 Hz, all silence.
std::shared_ptr<AudioRing> make_audio_ring(uint32_t seconds);

// Sizes the ring for a device of `rate` Hz when its rate differs: capacity =
// seconds × rate, all silence, written 0 (the old frames are dropped).
// The caller holds the lock.
void resize_audio_ring(AudioRing& ring, uint32_t rate);

// Writes `frames` from frame index `target` on (target ≥ 0), filling with
// silence the frames between the last written one and `target`. Each channel
// is clamped to [−1, 1] and stored as a 16-bit value. Frames older than the
// range the ring keeps are left out. The caller holds the lock.
void write_audio_frames(AudioRing& ring, int64_t target, std::span<const StereoFrame> frames);

// `n` stereo frames at 48,000 Hz, the first for session time `t` (100 ns),
// linearly interpolated from the ring's own rate; silence for every time the
// ring does not hold. The caller holds the lock.
std::vector<StereoFrame> read_audio(const AudioRing& ring, int64_t t, size_t n);

// read_audio under the ring's lock.
std::vector<StereoFrame> read_audio_locked(AudioRing& ring, int64_t t, size_t n);

}  // namespace tarvo
