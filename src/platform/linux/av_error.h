// The error of a failed FFmpeg call, with FFmpeg's message for its code.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include "platform/result.h"
#include "platform/linux/av_log_route.h"

namespace tarvo::platform {

// A code that stands for a system error (AVERROR(errno)) reads as the
// system's message with its errno, "{message} (os error {n})", like every other
// system error of the program; the FFmpeg code stays in `code`.
inline PlatformError av_error(int code) {
    if (code < 0 && code > -4096) {
        PlatformError e = PlatformError::from_errno(-code);
        e.code = static_cast<uint32_t>(code);
        e.kind = ErrorKind::Other;
        return e;
    }
    char message[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, message, sizeof message);
    return PlatformError{static_cast<uint32_t>(code), message};
}

}  // namespace tarvo::platform
