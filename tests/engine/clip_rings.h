// A clip source's rings as a session leaves them: real access units in the
// replay ring from one second of session time on, and empty sound rings;
// a tone to put in them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/audio_ring.h"
#include "engine/clip_writer.h"
#include "engine/parameter_sets.h"
#include "audio_signal.h"
#include "engine/replay_ring.h"
#include "h264_units.h"
#include "testkit/host_peers.h"

namespace tarvo::test {

inline constexpr int64_t kRingSecond = 10'000'000;

// Waits up to `limit` for a sound ring to hold its source's sound up to
// session time `t` (100 ns): the capture stream's own progress, however late
// its thread runs. False when the stream stopped short of it.
inline bool ring_reaches(AudioRing& ring, int64_t t, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return wait_until(
        [&] {
            std::lock_guard lock(ring.mutex);
            return ring.written * kRingSecond >= t * ring.rate;
        },
        limit);
}

// `n` frames of a sine at 48 kHz, the same on both channels.
inline std::vector<StereoFrame> stereo_tone(double freq, double amplitude, std::size_t n) {
    const auto s = sine(freq, 48'000, n, amplitude);
    std::vector<StereoFrame> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = {s[i], s[i]};
    return out;
}

// `units` at `fps`, the first at one second; with `header`, the SPS and PPS
// of the first keyframe become the ring's header, as the encoder hands them over.
inline ClipSource clip_source_with_units(const std::vector<std::vector<uint8_t>>& units, uint32_t fps, uint32_t width,
                                         uint32_t height, uint32_t clip_seconds, bool mic_on, bool header = true) {
    ClipSource source;
    source.fps = fps;
    source.bitrate = 2'000'000;
    source.clip_seconds = clip_seconds;
    source.ring = std::make_shared<ReplayRing>();
    source.pc_sound = make_audio_ring(30);
    source.microphone = make_audio_ring(30);
    source.mic_on = std::make_shared<std::atomic<bool>>(mic_on);
    for (std::size_t i = 0; i < units.size(); ++i) {
        EncodedPacket p{std::make_shared<const std::vector<uint8_t>>(units[i]),
                        kRingSecond + static_cast<int64_t>(i) * kRingSecond / fps, has_idr_slice(units[i])};
        if (header && p.keyframe && !source.ring->lock()->header) source.ring->lock()->header = find_parameter_sets(units[i]);
        push_encoded_packet(*source.ring, std::move(p), ring_window(clip_seconds));
    }
    auto s = source.ring->lock();
    s->width = width;
    s->height = height;
    return source;
}

}  // namespace tarvo::test
