/*
 * Gives frame durations in 100-ns units, the count of 48 kHz sound frames that covers a clip's
 * video, and the mix of PC sound and microphone as 16-bit samples.
 */
#include "engine/clip_sound.h"

#include <algorithm>

namespace tarvo {

int64_t clip_frame_duration(uint32_t fps) { return fps ? 10'000'000 / static_cast<int64_t>(fps) : 0; }

uint64_t clip_sound_frames(int64_t first_time, int64_t last_time, int64_t frame_duration) {
    // For example, first = last = 0 at 30 fps (duration 333,333) gives 333,333 × 48,000 /
    // 10,000,000 = 1,599 frames, truncated.
    const __int128 span = static_cast<__int128>(last_time) - first_time + frame_duration;
    if (span <= 0) return 0;
    return static_cast<uint64_t>(span * kClipSoundRate / 10'000'000);
}

namespace {

int16_t to_sample(float v) {
    if (v != v) v = 0.0f;  // NaN
    const float s = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    return static_cast<int16_t>(std::clamp(s, -32768.0f, 32767.0f));
}

}  // namespace

std::vector<int16_t> mix_clip_sound(std::span<const StereoFrame> pc, std::span<const StereoFrame> mic) {
    std::vector<int16_t> out;
    out.reserve(pc.size() * 2);
    for (std::size_t i = 0; i < pc.size(); ++i) {
        const StereoFrame m = i < mic.size() ? mic[i] : StereoFrame{};
        out.push_back(to_sample(pc[i].left + m.left));
        out.push_back(to_sample(pc[i].right + m.right));
    }
    return out;
}

}  // namespace tarvo
