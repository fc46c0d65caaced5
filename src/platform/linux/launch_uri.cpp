/*
 * Opens a URI with the desktop's default handler through GIO. When the user's language list
 * differs, LANGUAGE is set or removed in the launch environment. A launch error is discarded.
 */
#include <string>

#include <gio/gio.h>

#include "platform/open_url.h"
#include "platform/child_environment.h"

namespace tarvo::platform {

void launch_default_uri(std::string_view uri) {
    // Copied because a string_view need not end in a null byte, and the GIO call takes a C string.
    std::string copy(uri);
    // The handler (browser, file manager) gets the user's own language list.
    GAppLaunchContext* context = g_app_launch_context_new();
    const UserLanguageList user = user_language_list();
    if (user.changed) {
        if (user.value) g_app_launch_context_setenv(context, "LANGUAGE", user.value->c_str());
        else g_app_launch_context_unsetenv(context, "LANGUAGE");
    }
    GError* error = nullptr;
    g_app_info_launch_default_for_uri(copy.c_str(), context, &error);
    if (error) g_error_free(error);
    g_object_unref(context);
}

}  // namespace tarvo::platform
