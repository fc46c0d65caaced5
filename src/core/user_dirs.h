// The user's Videos folder under a base folder.
#pragma once

#include <filesystem>

namespace tarvo {

// The XDG videos folder (XDG_VIDEOS_DIR of $XDG_CONFIG_HOME/user-dirs.dirs,
// e.g. ~/Vidéos) when one is configured and base is the home folder it is
// relative to; otherwise base/Videos.
std::filesystem::path videos_folder(const std::filesystem::path& base);

}  // namespace tarvo
