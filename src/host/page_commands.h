// The page's commands: each JSON object the page posts names one command
// ("cmd") with its fields; the host acts on the UI thread or starts one
// worker, and answers only through page messages.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/event_loop.h"

namespace tarvo {

struct AppContext;

// Runs one parsed command. Anything that is not an object, lacks a text
// "cmd" or names no command does nothing.
void handle_page_command(AppContext& ctx, const nlohmann::json& command, LoopControl& control);

// A chat line as sent: surrounding Unicode white space removed, then cut to
// its first 500 characters.
std::string chat_line(std::string_view text);
// "tarvo" and "yt" stay, anything else is "own".
std::string chat_target(std::string_view to);

// Field readers of the commands: a wrong JSON kind gives the fallback.
double seconds_field(const nlohmann::json& command, std::string_view key);                 // 0.0
int64_t week_offset_field(const nlohmann::json& command, std::string_view key);            // 0
std::optional<int64_t> id_field(const nlohmann::json& command, std::string_view key);      // none

// Opens the main window, or brings the open one forward.
void show_main_window(AppContext& ctx, const std::string& activation_token = {});

// Starts, cancels or stops the live stream (toggle_stream) and relabels the
// tray's stream item for the phase it leaves.
void toggle_live_stream(AppContext& ctx);

}  // namespace tarvo
