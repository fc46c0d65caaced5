// What the engine hands the live stream of a recording session and reads
// back from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo {

struct StreamTarget {
    std::string url;  // the ingest address
    std::string key;
    uint32_t delay_s = 0;  // at most 300
};

struct StreamStatus {
    bool running = false;
    bool connected = false;
    std::optional<std::string> error;
};

}  // namespace tarvo
