/*
 * Holds each source's sound as interleaved 16-bit stereo frames, addressed by absolute frame index
 * through slot. write_audio_frames stores a packet at its index, silences any gap since the last
 * write, and skips frames the ring could not keep. read_audio resamples the ring's rate to 48,000
 * Hz by linear interpolation between neighbouring frames, returning silence outside the kept
 * range. Apart from read_audio_locked, which takes the mutex itself, callers must hold the ring's
 * mutex, and resize_audio_ring drops all content when the device rate changes.
 */
#include "engine/audio_ring.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvo {

namespace {

int16_t to_sample(float v) {
    // NaN is the only value not equal to itself.
    if (!(v == v)) return 0;  // not a number
    v = std::clamp(v, -1.0f, 1.0f);
    // Truncates toward zero, so -1.0 stores as -32767 and both ends are symmetric.
    return static_cast<int16_t>(v * 32767.0f);
}

size_t slot(const AudioRing& ring, int64_t index) {
    // Callers pass only non-negative indices: write_audio_frames returns early for a negative
    // target and frame_at returns silence for a negative index.
    return static_cast<size_t>(static_cast<uint64_t>(index) % ring.capacity) * 2;
}

}  // namespace

std::shared_ptr<AudioRing> make_audio_ring(uint32_t seconds) {
    auto ring = std::make_shared<AudioRing>();
    ring->seconds = seconds;
    ring->rate = kAudioOutputRate;
    // For example, 10 s gives 480,000 frames, which means 960,000 int16 values.
    ring->capacity = static_cast<uint64_t>(seconds) * kAudioOutputRate;
    ring->samples.assign(ring->capacity * 2, 0);
    ring->written = 0;
    return ring;
}

void resize_audio_ring(AudioRing& ring, uint32_t rate) {
    // The same rate keeps the sound, so reopening a device at the same rate loses nothing.
    if (ring.rate == rate) return;
    ring.rate = rate;
    ring.capacity = static_cast<uint64_t>(ring.seconds) * rate;
    ring.samples.assign(ring.capacity * 2, 0);
    ring.written = 0;
}

void write_audio_frames(AudioRing& ring, int64_t target, std::span<const StereoFrame> frames) {
    if (target < 0 || ring.capacity == 0) return;
    const auto capacity = static_cast<int64_t>(ring.capacity);
    const int64_t end = target + static_cast<int64_t>(frames.size());
    if (ring.written < target) {
        // Slots older than target − capacity share positions with this range and would be
        // overwritten anyway; with written 100, target 500,000 and capacity 480,000, the silencing
        // runs from 20,000 to 499,999.
        for (int64_t i = std::max(ring.written, target - capacity); i < target; ++i) {
            const size_t s = slot(ring, i);
            ring.samples[s] = 0;
            ring.samples[s + 1] = 0;
        }
    }
    // Only the frames that the ring keeps after this write: neither the part
    // of a long packet that its own end pushes out, nor a late packet's frames
    // older than the kept range, whose slots hold newer sound.
    const int64_t keep_from = std::max(std::max(ring.written, end) - capacity, target);
    for (int64_t i = keep_from; i < end; ++i) {
        const StereoFrame& f = frames[static_cast<size_t>(i - target)];
        const size_t s = slot(ring, i);
        ring.samples[s] = to_sample(f.left);
        ring.samples[s + 1] = to_sample(f.right);
    }
    // A late packet never moves written back.
    ring.written = std::max(ring.written, end);
}

std::vector<StereoFrame> read_audio(const AudioRing& ring, int64_t t, size_t n) {
    std::vector<StereoFrame> out(n);
    if (ring.capacity == 0) return out;
    const auto capacity = static_cast<int64_t>(ring.capacity);
    // Source frames per output frame: a 44,100 Hz device gives 0.91875.
    const double step = static_cast<double>(ring.rate) / kAudioOutputRate;
    // The start time in source frames: t = 10,000,000 (1 s) at 44,100 Hz gives 44,100.0.
    const double base = static_cast<double>(t) * ring.rate / 10'000'000.0;
    auto frame_at = [&](int64_t x) -> StereoFrame {
        // Frames not yet written, or already overwritten by newer ones, read as silence.
        if (x < 0 || x >= ring.written || x < ring.written - capacity) return {};
        const size_t s = slot(ring, x);
        return {static_cast<float>(ring.samples[s] / 32767.0), static_cast<float>(ring.samples[s + 1] / 32767.0)};
    };
    for (size_t i = 0; i < n; ++i) {
        const double p = static_cast<double>(i) * step + base;
        const double fl = std::floor(p);
        int64_t e = 0;
        // Converting NaN or an out-of-range double to int64 is undefined, so NaN maps to 0 and
        // large values are clamped to the int64 limits first.
        if (fl != fl) {
            e = 0;
        } else if (fl >= 9.223372036854775e18) {
            e = std::numeric_limits<int64_t>::max();
        } else if (fl <= -9.223372036854775e18) {
            e = std::numeric_limits<int64_t>::min();
        } else {
            e = static_cast<int64_t>(fl);
        }
        // The fraction of the way from frame e to frame e + 1, in [0, 1).
        const float f = static_cast<float>(p - static_cast<double>(e));
        const StereoFrame s0 = frame_at(e);
        // Skips e + 1 at the int64 maximum, where it would overflow; that frame reads as silence.
        const StereoFrame s1 = e == std::numeric_limits<int64_t>::max() ? StereoFrame{} : frame_at(e + 1);
        out[i].left = s0.left + (s1.left - s0.left) * f;
        out[i].right = s0.right + (s1.right - s0.right) * f;
    }
    return out;
}

std::vector<StereoFrame> read_audio_locked(AudioRing& ring, int64_t t, size_t n) {
    std::lock_guard lock(ring.mutex);
    return read_audio(ring, t, n);
}

}  // namespace tarvo
