// The user's Videos folder under a base folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// The XDG videos folder (XDG_VIDEOS_DIR in user-dirs.dirs of
// $XDG_CONFIG_HOME, default ~/.config), e.g. base/Vidéos on a French desktop;
// a folder given relative to the home is taken relative to base. base/Videos
// when none is configured or it names the home itself.
std::filesystem::path videos_folder(const std::filesystem::path& base);

// The last XDG_VIDEOS_DIR value of a user-dirs.dirs text, unquoted; empty when
// the value is not quoted, nothing when no line sets it.
std::optional<std::string> videos_dir_value(std::string_view text);

// The videos folder under base for a configured value (as read above) and the
// user's home folder.
std::filesystem::path videos_folder_from(const std::filesystem::path& base, const std::optional<std::string>& value,
                                         const std::optional<std::filesystem::path>& home);

// The rest of path below folder, compared component by component; nothing
// when folder is not a leading part of path.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& folder);

}  // namespace tarvo
