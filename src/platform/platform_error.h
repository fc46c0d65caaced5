// The failure of one call into the system (display server, sound server,
// codec, scaler, files, sockets). Most carry the system's message and code;
// their text is "message (0xXXXXXXXX)", or the code alone when there is no
// message. Some come with a finished text of their own (see plain()). The
// kind tells apart the few failures that callers handle on their own.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/os_error.h"

namespace tarvo::platform {

enum class ErrorKind {
    Other,
    TimedOut,     // a read, write or wait ran out of time (or would block)
    EndOfStream,  // the peer closed the connection, or it was shut down
    WriteZero,    // the system accepted a write with zero bytes
    KeyTaken,     // another application holds the key
    NoDisplay,    // no connection to the display
    LockHeld,     // another process holds the lock
    NotFound,     // the file, folder or host name does not exist
    Exists,       // the name is already taken
    DiskFull,     // no space left on the device
};

struct PlatformError {
    uint32_t code = 0;
    std::string message;
    ErrorKind kind = ErrorKind::Other;
    bool message_is_text = false;  // message is already the whole text

    // An error whose text is `text` as it stands, with an optional code.
    static PlatformError plain(std::string text, ErrorKind kind = ErrorKind::Other, uint32_t code = 0) {
        return PlatformError{code, std::move(text), kind, true};
    }

    std::string text() const {
        if (message_is_text) return message;
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
        if (message.empty()) return hex;
        return message + " (" + hex + ")";
    }

    // The system's error `code` (errno) as "message (os error N)", with the
    // kind of the codes callers tell apart.
    static PlatformError from_errno(int code) {
        ErrorKind kind = ErrorKind::Other;
        switch (code) {
            case EAGAIN:  // also EWOULDBLOCK: a time-out set on the descriptor ran out
                kind = ErrorKind::TimedOut;
                break;
            case ENOENT:
                kind = ErrorKind::NotFound;
                break;
            case EEXIST:
                kind = ErrorKind::Exists;
                break;
            case ENOSPC:
                kind = ErrorKind::DiskFull;
                break;
        }
        return plain(os_error_text(code), kind, static_cast<uint32_t>(code));
    }
};

}  // namespace tarvo::platform
