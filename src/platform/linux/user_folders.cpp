/*
 * Finds the user's folders from the environment: a variable is read as a path, the XDG data and
 * config folders fall back to fixed places under HOME, and the temporary folder falls back to /tmp
 * when the library names none.
 */
#include "platform/user_folders.h"

#include <cstdlib>
#include <system_error>

namespace tarvo::platform {

namespace fs = std::filesystem;

std::optional<fs::path> folder_from_environment(const char* name, bool empty_counts) {
    const char* value = std::getenv(name);
    // An unset variable gives none. An empty one gives none unless empty_counts is set.
    if (!value || (!*value && !empty_counts)) return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> data_folder_override() { return folder_from_environment("TARVO_STUDIO_DATA_DIR"); }

std::optional<fs::path> home_folder() { return folder_from_environment("HOME"); }

namespace {

std::optional<fs::path> xdg_folder(const char* name, const char* below_home) {
    // A relative value is ignored. With XDG_CONFIG_HOME="cfg" and HOME="/home/u", the result is
    // "/home/u/.config". With HOME unset, there is no result.
    if (auto x = folder_from_environment(name); x && x->is_absolute()) return x;
    if (auto home = home_folder()) return *home / below_home;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> user_data_home() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> user_config_home() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

fs::path temp_folder() {
    std::error_code ec;
    fs::path t = fs::temp_directory_path(ec);
    // Used when the library reports an error naming the temporary folder.
    return ec ? fs::path("/tmp") : t;
}

}  // namespace tarvo::platform
