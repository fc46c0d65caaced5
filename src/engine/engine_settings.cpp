/*
 * Builds session parameters in two stages: first the perf preset or the clamped custom values,
 * then, when a stream is requested, the stream's own fps, bit rate and height override them.
 */
#include "engine/engine_settings.h"

#include <algorithm>

namespace tarvo {

CaptureSettings derive_capture_settings(const Config& config, const std::optional<LiveRequest>& live) {
    CaptureSettings s;
    s.clip_seconds = std::clamp<uint32_t>(config.clip_seconds, 10, 300);
    if (config.perf == "balanced") {
        s.fps = 30;
        s.bitrate = 8'000'000;
        s.max_height = 1080;
        s.light = false;
    } else if (config.perf == "light") {
        s.fps = 30;
        s.bitrate = 5'000'000;
        s.max_height = 720;
        s.light = true;
    } else {
        s.fps = std::clamp<uint32_t>(config.fps, 24, 120);
        // The kbps value is clamped before the multiplication, so 60000 kbps becomes 50000 and
        // gives 50 000 000 bit/s, well inside uint32_t.
        s.bitrate = std::clamp<uint32_t>(config.bitrate_kbps, 2'000, 50'000) * 1'000;
        s.max_height = std::clamp<uint32_t>(config.max_height, 480, 2'160);
        s.light = false;
    }
    s.buffer_seconds = s.clip_seconds;
    if (live) {
        // The light preset stays light while streaming: 720p30 at 3.5 Mbit/s whatever quality was
        // asked.
        if (s.light) {
            s.fps = 30;
            s.bitrate = 3'500'000;
            s.max_height = 720;
        } else if (live->quality == "1080p60") {
            s.fps = 60;
            s.bitrate = 6'000'000;
            s.max_height = 1080;
        } else {
            s.fps = 60;
            s.bitrate = 4'500'000;
            s.max_height = 720;
        }
        // Example: clip 30 s with delay 400 gives min(400, 300) = 300, so the buffer is 300 s;
        // delay 0 leaves it at 30 s.
        s.buffer_seconds = std::max(s.clip_seconds, std::min(live->delay_s, kMaxLiveDelay));
    }
    return s;
}

}  // namespace tarvo
