// The parameters of one recording session, derived by the engine from the
// settings and the live request on every turn.
#pragma once

#include <cstdint>

namespace tarvo {

struct CaptureSettings {
    uint32_t fps = 60;
    uint32_t bitrate = 10'000'000;  // bit/s
    uint32_t max_height = 1080;     // lines
    uint32_t clip_seconds = 30;     // 10..300
    uint32_t buffer_seconds = 30;   // the larger of clip_seconds and the live delay
    bool light = false;

    bool operator==(const CaptureSettings&) const = default;
};

}  // namespace tarvo
