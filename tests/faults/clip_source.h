// A recording session's rings filled with real H.264 (made by ffmpeg) and a
// tone on the PC sound, for saving clips outside a live session.
#pragma once

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

#include "../engine/h264_units.h"
#include "engine/audio_ring.h"
#include "engine/clip_writer.h"
#include "engine/parameter_sets.h"
#include "engine/replay_ring.h"

namespace tarvo::test {

inline constexpr int64_t kRingSecond = 10'000'000;

inline ClipSource clip_source_from_units(const std::vector<std::vector<uint8_t>>& units, uint32_t fps, uint32_t width,
                                         uint32_t height, uint32_t clip_seconds) {
    ClipSource source;
    source.fps = fps;
    source.bitrate = 2'000'000;
    source.clip_seconds = clip_seconds;
    source.ring = std::make_shared<ReplayRing>();
    source.pc_sound = make_audio_ring(30);
    source.microphone = make_audio_ring(30);
    source.mic_on = std::make_shared<std::atomic<bool>>(false);
    for (std::size_t i = 0; i < units.size(); ++i) {
        EncodedPacket p{std::make_shared<const std::vector<uint8_t>>(units[i]),
                        kRingSecond + static_cast<int64_t>(i) * kRingSecond / fps, has_idr_slice(units[i])};
        if (p.keyframe && !source.ring->lock()->header) source.ring->lock()->header = find_parameter_sets(units[i]);
        push_encoded_packet(*source.ring, std::move(p), ring_window(clip_seconds));
    }
    {
        auto s = source.ring->lock();
        s->width = width;
        s->height = height;
    }
    const std::size_t frames = (units.size() / fps + 3) * 48'000;
    std::vector<StereoFrame> tone(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(0.3 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48'000.0));
        tone[i] = {v, v};
    }
    std::lock_guard lock(source.pc_sound->mutex);
    write_audio_frames(*source.pc_sound, 0, tone);
    return source;
}

}  // namespace tarvo::test
