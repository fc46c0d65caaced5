// Windows programs run through Wine (or Proton): the process's executable is
// Wine's loader, and the program itself is the .exe named on its command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::platform {

struct WineProgram {
    std::string name;  // the .exe file name, e.g. "Game.exe"
    std::string path;  // its location as a Linux path
};

// True for the file names of Wine's loaders ("wine", "wine64",
// "wine-preloader", "wine64-preloader").
bool is_wine_loader(std::string_view exe_name);

// The program named by a Wine process's arguments: argv[0] when it ends in
// ".exe" (any letter case), else the first argument that does; nothing when
// none does. wine_prefix and cwd are the process's WINEPREFIX (or ~/.wine)
// and working folder, used to place drive letters and relative names.
std::optional<WineProgram> wine_program(const std::vector<std::string>& argv, std::string_view wine_prefix,
                                        std::string_view cwd);

// A Windows path as Wine sees it, as a Linux path: "Z:\a\b" is "/a/b"; other
// drive letters go through the prefix's dosdevices links; a relative name is
// taken from cwd; backslashes become "/".
std::string wine_unix_path(std::string_view windows_path, std::string_view wine_prefix, std::string_view cwd);

}  // namespace tarvo::platform
