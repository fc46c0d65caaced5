// The on-air phase of one RTMP connection: due video from the first keyframe
// on, and the mixed PC sound and microphone encoded to AAC on the same timeline.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/aac_encoder.h"
#include "engine/audio_ring.h"
#include "live/live_session.h"
#include "live/rtmp_wire.h"

namespace tarvo {

inline constexpr int64_t kAudioLag = 1'500'000;       // 150 ms behind the video cutoff
inline constexpr int64_t kAudioBacklog = 30'000'000;  // more than this is skipped

// PC sound plus microphone to 16-bit stereo: summed, clamped to [−1, 1],
// × 32,767, truncated (NaN gives 0).
std::vector<int16_t> mix_audio_block(std::span<const StereoFrame> pc, std::span<const StereoFrame> mic);

// The pump for one connection; nothing when stopped or the channel closed.
std::optional<std::string> pump_media(StreamQueue& queue, StreamContext& context, std::atomic<bool>& stop,
                                      RtmpPublisher& publisher, AacEncoder& encoder);

}  // namespace tarvo
