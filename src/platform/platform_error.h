// The failure of one call into the system (display server, sound server,
// codec, scaler): the system's message for the code and the code itself. Its
// text is "message (0xXXXXXXXX)", or the code alone when there is no message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarvo::platform {

struct PlatformError {
    uint32_t code = 0;
    std::string message;

    std::string text() const {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
        if (message.empty()) return hex;
        return message + " (" + hex + ")";
    }
};

}  // namespace tarvo::platform
