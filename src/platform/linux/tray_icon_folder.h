// The private folders that hold the tray icon's pictures: the indicator takes
// icons by name from a folder. Each is made anew (mkdtemp: a fresh name, mode
// 0700, never an existing folder) in $XDG_RUNTIME_DIR, else in the temporary
// folder, and named "tarvo-studio-tray-{pid}-{start}-XXXXXX" after the
// process that made it: its id and its start time since boot, so that a
// later process given the same id is told apart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarvo::platform {

// A new private folder for icons; the error text when none can be made.
struct IconFolder {
    std::filesystem::path path;
    std::string error;
};
IconFolder make_icon_folder();

// Removes, in the folder where make_icon_folder makes them, the icon folders
// of processes that have ended: only folders (no links) of that name form,
// owned by this user, whose process is gone or is another process now.
void sweep_icon_folders();

}  // namespace tarvo::platform
