// The stream test run from the command line: it records a game window and
// publishes it live to a given RTMP address for a few seconds, reporting in
// streamtest.txt of the data folder.
#pragma once

#include <span>
#include <string>

#include "core/config.h"
#include "engine/capture_settings.h"

namespace tarvo {

// [RTMP address] [stream key] [seconds, default 20] [process name, default
// the setting game_process]. Returns once the report is complete.
void run_streamtest(std::span<const std::string> args);

// The capture settings of the stream test, from perf, stream_quality,
// clip_seconds and stream_delay.
CaptureSettings streamtest_settings(const Config& config);

}  // namespace tarvo
