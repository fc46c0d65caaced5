/*
 * Builds each page message as a JSON object with a "type" key and one or two payload keys, then
 * serialises it and sends it to the main window's page if a window exists.
 */
#include "host/page_messages.h"

#include "host/app_context.h"

namespace tarvo {

using json = nlohmann::json;

json toast_message(const std::string& text, bool ok) { return json{{"type", "toast"}, {"text", text}, {"ok", ok}}; }

json select_message(const std::string& path) { return json{{"type", "select"}, {"path", path}}; }

json shown_message(bool on) { return json{{"type", "shown"}, {"on", on}}; }

json pairing_message(const std::string& text, bool ok) {
    return json{{"type", "pairing"}, {"text", text}, {"ok", ok}};
}

json schedule_message(json data) { return json{{"type", "schedule"}, {"data", std::move(data)}}; }

json scene_message(json scene) { return json{{"type", "scene"}, {"scene", std::move(scene)}}; }

json studio_message(json layers) { return json{{"type", "studio"}, {"layers", std::move(layers)}}; }

std::string page_message_text(const json& message) {
    // -1 gives compact text with no indentation; the replace handler writes U+FFFD for invalid
    // UTF-8 bytes instead of throwing.
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

void push_to_page(AppContext& ctx, const json& message) {
    // With no window the message is dropped, not kept for a later window.
    if (!ctx.window) return;
    ctx.window->push_to_page(page_message_text(message));
}

}  // namespace tarvo
