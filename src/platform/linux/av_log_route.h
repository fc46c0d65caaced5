// Where the FFmpeg backends send FFmpeg's own log (see platform/media_log.h).
#pragma once

namespace tarvo::platform {

// FFmpeg's own log lines stay off the terminal: warnings and worse go to
// the program's log (platform/media_log.h), failures reach the caller as
// errors. Called before a backend's first FFmpeg call.
void route_av_log();

// While it lives, this thread's FFmpeg messages are dropped (probing
// devices that are not there is noisy and means nothing).
class AvLogQuiet {
public:
    AvLogQuiet();
    ~AvLogQuiet();
    AvLogQuiet(const AvLogQuiet&) = delete;
    AvLogQuiet& operator=(const AvLogQuiet&) = delete;
};

}  // namespace tarvo::platform
