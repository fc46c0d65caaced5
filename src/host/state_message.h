// The "state" message: everything the page shows outside the studio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "site/stream_state.h"

namespace tarvo {

struct AppContext;

inline constexpr const char* kAppVersion = "1.7.1";

struct StateInputs {
    Config config;
    StreamFields stream;
    std::string status_text;
    bool recording = false;
    std::vector<nlohmann::json> clips;
    bool autostart = false;
    int64_t now_ms = 0;  // the monotonic clock in milliseconds, as the stream block's times
};

// Whole seconds, rounded up, until a delayed live that is starting goes on
// the air; 0 when none is counting down.
uint32_t stream_starts_in(const StreamFields& stream, int64_t now_ms);

nlohmann::json state_message(const StateInputs& in);

// Builds the message from the settings, the stream block, the engine status,
// the clip list and the autostart entry, and pushes it. Nothing at all (no
// lock, no listing) while the main window is closed.
void push_state(AppContext& ctx);

}  // namespace tarvo
