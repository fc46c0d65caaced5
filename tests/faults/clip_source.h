// A recording session's rings filled with real H.264 (made by ffmpeg) and a
// tone on the PC sound, for saving clips outside a live session.
#pragma once

#include <mutex>
#include <vector>

#include "../engine/clip_rings.h"

namespace tarvo::test {

inline ClipSource clip_source_from_units(const std::vector<std::vector<uint8_t>>& units, uint32_t fps, uint32_t width,
                                         uint32_t height, uint32_t clip_seconds) {
    ClipSource source = clip_source_with_units(units, fps, width, height, clip_seconds, false);
    const std::size_t frames = (units.size() / fps + 3) * 48'000;
    std::lock_guard lock(source.pc_sound->mutex);
    write_audio_frames(*source.pc_sound, 0, stereo_tone(1000, 0.3, frames));
    return source;
}

}  // namespace tarvo::test
