// The data folder and the clips folder.
#pragma once

#include <filesystem>

namespace tarvo {

// "TarvoStudio" in $APPDATA when set (even empty), else in $XDG_DATA_HOME
// (default ~/.local/share), else in the temporary folder. Created with its
// parents on every call; a failure to create it is ignored.
std::filesystem::path data_dir();

// The clips folder of the process, resolved once on first use.
std::filesystem::path clips_folder();

}  // namespace tarvo
