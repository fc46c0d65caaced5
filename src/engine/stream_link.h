// What the engine hands the live stream of a recording session and reads
// back from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarvo {

struct StreamTarget {
    std::string url;  // the ingest address
    std::string key;
    uint32_t delay_s = 0;  // at most 300
};

struct RecordingSession;

// Starts the live stream of a recording session. The live subsystem provides
// it and start-up hands it to the engine; without one, sessions cannot stream.
using StreamStarter = std::function<void(RecordingSession&, const StreamTarget&)>;

struct StreamStatus {
    bool running = false;
    bool connected = false;
    bool reconnecting = false;  // on the air before, and getting a lost connection back
    std::optional<std::string> error;
};

}  // namespace tarvo
