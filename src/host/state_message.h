// The "state" message: everything the page shows outside the studio.
#pragma once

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
};

nlohmann::json state_message(const StateInputs& in);

// Builds the message from the settings, the stream block, the engine status,
// the clip list and the autostart entry, and pushes it. Nothing at all (no
// lock, no listing) while the main window is closed.
void push_state(AppContext& ctx);

}  // namespace tarvo
