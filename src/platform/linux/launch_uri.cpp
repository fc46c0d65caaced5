#include <string>

#include <gio/gio.h>

#include "platform/open_url.h"

namespace tarvo::platform {

void launch_default_uri(std::string_view uri) {
    std::string copy(uri);
    GError* error = nullptr;
    g_app_info_launch_default_for_uri(copy.c_str(), nullptr, &error);
    if (error) g_error_free(error);
}

}  // namespace tarvo::platform
