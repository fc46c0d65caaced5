// Notifications through the freedesktop notification server (libnotify).
#include "platform/desktop_toast.h"

#include <mutex>

#include <libnotify/notify.h>

#include "base/utf8_text.h"

namespace tarvo::platform {

namespace {

// libnotify keeps one application name per process; it is the program's.
bool ensure_init() {
    // notify_init runs once per process and its result is cached, so a failed start is never
    // retried and every later toast returns false.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = notify_init("Tarvo Studio"); });
    return ok;
}

// The server is asked for its capabilities on every toast; the list and each string in it are
// freed here.
bool server_reads_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next) {
        if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
}

}  // namespace

// A server that reads markup would take &, < and > as markup, so these three are written as
// entities.
std::string toast_body_for_markup(std::string_view body) {
    std::string valid = valid_utf8(body);
    std::string out;
    out.reserve(valid.size());
    for (char c : valid) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

bool show_desktop_toast(std::string_view title, std::string_view body) {
    if (!ensure_init()) return false;
    std::string summary = valid_utf8(title);
    std::string text = server_reads_markup() ? toast_body_for_markup(body) : valid_utf8(body);
    NotifyNotification* n = notify_notification_new(summary.c_str(), text.c_str(), nullptr);
    if (!n) return false;
    // The hint asks the server not to play a sound.
    notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
    GError* error = nullptr;
    bool shown = notify_notification_show(n, &error);
    // The error is freed unread, and the notification is released whether or not it was shown.
    if (error) g_error_free(error);
    g_object_unref(n);
    return shown;
}

}  // namespace tarvo::platform
