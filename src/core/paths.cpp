#include "core/paths.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "core/log.h"
#include "core/user_dirs.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

fs::path temp_folder() {
    std::error_code ec;
    fs::path t = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : t;
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Creates and removes the probe file; true when both worked.
bool can_write_in(const fs::path& folder) {
    fs::path probe = folder / ".tarvo-ecriture";
    std::FILE* f = std::fopen(probe.c_str(), "wb");
    if (!f) return false;
    std::fclose(f);
    std::error_code ec;
    return fs::remove(probe, ec) && !ec;
}

}  // namespace

fs::path data_dir() {
    fs::path parent;
    if (const char* appdata = std::getenv("APPDATA")) {
        parent = appdata;
    } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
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

std::optional<fs::path> user_base() {
    if (const char* profile = std::getenv("USERPROFILE")) return fs::path(profile);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    return std::nullopt;
}

fs::path resolve_clips_folder(const fs::path& base) {
    fs::path videos = videos_folder(base);
    std::string name = "Tarvo Studio";
    if (!is_folder(videos / "Tarvo Studio") && !is_folder(base / "Tarvo Studio") &&
        (is_folder(videos / "Tarvo Clipper") || is_folder(base / "Tarvo Clipper"))) {
        name = "Tarvo Clipper";
    }

    fs::path preferred = videos / name;
    std::error_code ec;
    fs::create_directories(preferred, ec);
    if (!ec && is_folder(preferred) && can_write_in(preferred)) return preferred;

    fs::path fallback = base / name;
    fs::create_directories(fallback, ec);
    write_log("Dossier Vidéos protégé par Windows : clips enregistrés dans " + fallback.string());
    return fallback;
}

fs::path clips_folder() {
    static std::once_flag once;
    static fs::path folder;
    std::call_once(once, [] { folder = resolve_clips_folder(user_base().value_or(data_dir())); });
    return folder;
}

}  // namespace tarvo
