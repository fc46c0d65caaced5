// The messages the host pushes into the page, and the push itself: one JSON
// object per message, keys in byte order, sent only while the main window
// exists, shown or hidden (never queued).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarvo {

struct AppContext;

nlohmann::json toast_message(const std::string& text, bool ok);
nlohmann::json select_message(const std::string& path);
nlohmann::json shown_message(bool on);
// A pairing's notice for the page as well as the desktop: its code while it
// runs (ok true), or why it ended without a link (ok false).
nlohmann::json pairing_message(const std::string& text, bool ok);
nlohmann::json schedule_message(nlohmann::json data);
nlohmann::json scene_message(nlohmann::json scene);
nlohmann::json studio_message(nlohmann::json layers);

// Compact JSON text; text that is not valid UTF-8 is repaired, not refused.
std::string page_message_text(const nlohmann::json& message);

// Sends the message to the main window's page; nothing before it is made.
void push_to_page(AppContext& ctx, const nlohmann::json& message);

}  // namespace tarvo
