// The error of a failed FFmpeg call, with FFmpeg's message for its code.
#pragma once

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <mutex>

#include "platform/audio_error.h"

namespace tarvo::platform {

inline AudioError av_error(int code) {
    char message[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, message, sizeof message);
    return AudioError{static_cast<uint32_t>(code), message};
}

// FFmpeg's own log lines (encoder statistics, muxer notes) stay off the
// terminal; failures reach the caller as errors.
inline void quiet_av_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

}  // namespace tarvo::platform
