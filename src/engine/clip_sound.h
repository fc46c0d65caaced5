// The sound of a clip: the span of the video read from the PC-sound and
// microphone rings and mixed into 16-bit stereo PCM at 48,000 Hz.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/audio_ring.h"

namespace tarvo {

inline constexpr uint32_t kClipSoundRate = 48'000;
inline constexpr std::size_t kClipSoundChunkSamples = 9'600;  // 100 ms of stereo samples
inline constexpr int64_t kClipSoundChunkTime = 1'000'000;     // 100 ms in 100-ns units

// 10,000,000 / fps, the duration of one frame.
int64_t clip_frame_duration(uint32_t fps);

// Sound frames that cover the video from the first packet's time to the last
// packet's time plus one frame.
uint64_t clip_sound_frames(int64_t first_time, int64_t last_time, int64_t frame_duration);

// PC sound plus microphone (empty: silence), clamped to full scale, as
// interleaved 16-bit samples (left then right), truncated toward zero.
std::vector<int16_t> mix_clip_sound(std::span<const StereoFrame> pc, std::span<const StereoFrame> mic);

}  // namespace tarvo
