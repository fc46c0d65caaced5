#include "core/paths.h"

#include <cstdlib>
#include <system_error>

namespace tarvo {

namespace fs = std::filesystem;

namespace {
fs::path temp_folder() {
    std::error_code ec;
    fs::path t = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : t;
}
}  // namespace

fs::path data_dir() {
    fs::path parent;
    if (const char* appdata = std::getenv("APPDATA")) {
        parent = appdata;
    } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        parent = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        parent = fs::path(home) / ".local" / "share";
    } else {
        parent = temp_folder();
    }
    fs::path dir = parent / "TarvoStudio";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

}  // namespace tarvo
