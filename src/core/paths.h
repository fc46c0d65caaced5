// The data folder and the clips folder.
#pragma once

#include <filesystem>
#include <optional>

namespace tarvo {

// $TARVO_STUDIO_DATA_DIR when set and not empty; else "TarvoStudio" in
// $APPDATA when set (even empty), else in $XDG_DATA_HOME (default
// ~/.local/share), else in the temporary folder. Created with its parents
// on every call; a failure to create it is ignored. It is the user's own:
// created 0700.
std::filesystem::path data_dir();

// Closes a data folder that earlier versions left open: the folder 0700, and
// in it every folder without the group's and others' rights and every file
// 0600 (or less). Links are not followed.
void make_data_folder_private();

// The folder under which the clips folders lie: $USERPROFILE when set, else
// $HOME when set; nothing when neither is.
std::optional<std::filesystem::path> user_base();

// Works the clips folder out under base: the name "Tarvo Studio" (or the
// previous product's "Tarvo Clipper" when only that one exists), in the
// Videos folder when a file can be created and removed there, else directly
// under base with one log line.
std::filesystem::path resolve_clips_folder(const std::filesystem::path& base);

// The clips folder of the process: resolved once on first use, under
// user_base() or, without one, the data folder.
std::filesystem::path clips_folder();

}  // namespace tarvo
