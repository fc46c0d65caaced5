// How the engine turns the settings and the held live request into the
// parameters of a recording session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/config.h"
#include "engine/capture_settings.h"

namespace tarvo {

// The stream that the last StartStream asked for.
struct LiveRequest {
    std::string rtmp;
    std::string key;
    std::string quality;  // "720p60" or "1080p60"
    uint32_t delay_s = 0;  // at most 300
    int64_t requested_at_ms = 0;  // monotonic
};

inline constexpr uint32_t kMaxLiveDelay = 300;

// clip_seconds within 10..300; fps, bit rate and height from the perf preset
// ("balanced", "light", else the configured values clamped); with a live
// request the stream's own fps, bit rate and height, and a sound buffer
// covering its delay.
CaptureSettings derive_capture_settings(const Config& config, const std::optional<LiveRequest>& live);

}  // namespace tarvo
