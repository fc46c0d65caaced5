// The shared live-stream block: the game, the Twitch login, the site's last
// stream information, the live phase and the flag asking the page to open
// its stream settings. Holders lock it only to copy or change fields; where
// both are needed it is locked before SharedConfig.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/guarded.h"

namespace tarvo {

enum class StreamPhase { Off, Starting, Live };

// "off", "starting" or "live", as the page reads it.
inline const char* stream_phase_text(StreamPhase phase) {
    switch (phase) {
        case StreamPhase::Starting:
            return "starting";
        case StreamPhase::Live:
            return "live";
        case StreamPhase::Off:
            break;
    }
    return "off";
}

struct StreamFields {
    std::string game;
    std::string login;
    nlohmann::json info;  // null until the site's stream information is known
    StreamPhase phase = StreamPhase::Off;
    bool open = false;
    // Live: the stream lost its connection and is getting it back.
    bool reconnecting = false;
    // Starting a delayed live: when it goes on the air, in milliseconds of
    // the monotonic clock (monotonic_100ns / 10,000).
    std::optional<int64_t> on_air_at_ms;
};

using StreamState = Guarded<StreamFields>;
using StreamStatePtr = std::shared_ptr<StreamState>;

}  // namespace tarvo
