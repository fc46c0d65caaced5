// Where the desktop keeps a user's folders, read from the environment the
// program was started in. Each look-up gives nothing when the environment
// does not say.
#pragma once

#include <filesystem>
#include <optional>

namespace tarvo::platform {

// The value of an environment variable that names a folder: nothing when
// unset; an empty value counts as set only when empty_counts is true.
std::optional<std::filesystem::path> folder_from_environment(const char* name, bool empty_counts = false);

// $TARVO_STUDIO_DATA_DIR when set and not empty: the data folder itself,
// given explicitly (the tests point it at a temporary folder).
std::optional<std::filesystem::path> data_folder_override();

// $HOME when set and not empty.
std::optional<std::filesystem::path> home_folder();

// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> user_data_home();

// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> user_config_home();

// The system's temporary folder (/tmp when it cannot be found).
std::filesystem::path temp_folder();

}  // namespace tarvo::platform
