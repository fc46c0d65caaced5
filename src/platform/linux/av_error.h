// The error of a failed FFmpeg call, with FFmpeg's message for its code.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include "platform/result.h"
#include "platform/linux/av_log_route.h"

namespace tarvo::platform {

inline PlatformError av_error(int code) {
    char message[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, message, sizeof message);
    return PlatformError{static_cast<uint32_t>(code), message};
}

}  // namespace tarvo::platform
