/*
 * Locates the data folder and the clips folder. data_dir works out the folder on every call and
 * creates it owner-only when it is new. make_data_folder_private tightens a folder that already
 * existed. resolve_clips_folder picks a name, then a place it can write in, and clips_folder
 * caches that choice once for the process.
 */
#include "core/paths.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include "core/log.h"
#include "core/user_dirs.h"
#include "platform/user_folders.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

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
    // remove returns false when nothing was removed, so true means the probe was both created and
    // deleted.
    return fs::remove(probe, ec) && !ec;
}

}  // namespace

fs::path data_dir() {
    fs::path dir;
    if (auto given = platform::data_folder_override()) {
        dir = *given;
    } else {
        auto parent = platform::folder_from_environment("APPDATA", true);
        // Falls back first to the user data home, then to the temporary folder.
        if (!parent) parent = platform::user_data_home();
        if (!parent) parent = platform::temp_folder();
        dir = *parent / "TarvoStudio";
    }
    std::error_code ec;
    // Settings, library, log: the user's own, no one else's to read.
    if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms::owner_all, ec);
    return dir;
}

void make_data_folder_private() {
    const fs::path dir = data_dir();
    std::error_code ec;
    if (fs::is_symlink(dir, ec)) return;  // the user's own arrangement: leave where it points alone
    constexpr auto kOthers = fs::perms::group_all | fs::perms::others_all;
    // The default option replaces the mode, so the folder itself ends up exactly 0700.
    fs::permissions(dir, fs::perms::owner_all, ec);
    // Folders that cannot be opened are skipped instead of ending the walk; any other error stops
    // it.
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        // A link's target may lie outside: only files and folders of the data folder change.
        if (fs::is_regular_file(st) || fs::is_directory(st)) {
            std::error_code ignored;
            // Only the group and others bits are removed; the owner's bits stay as they were.
            fs::permissions(it->path(), kOthers, fs::perm_options::remove | fs::perm_options::nofollow, ignored);
        }
    }
}

std::optional<fs::path> user_base() {
    if (auto profile = platform::folder_from_environment("USERPROFILE", true)) return profile;
    return platform::home_folder();
}

fs::path resolve_clips_folder(const fs::path& base) {
    fs::path videos = videos_folder(base);
    std::string name = "Tarvo Studio";
    // Example: with neither "Tarvo Studio" folder present but Videos/Tarvo Clipper present, the
    // old name is used in both places.
    if (!is_folder(videos / "Tarvo Studio") && !is_folder(base / "Tarvo Studio") &&
        (is_folder(videos / "Tarvo Clipper") || is_folder(base / "Tarvo Clipper"))) {
        name = "Tarvo Clipper";
    }

    fs::path preferred = videos / name;
    std::error_code ec;
    fs::create_directories(preferred, ec);
    if (!ec && is_folder(preferred) && can_write_in(preferred)) return preferred;

    // The fallback is returned even if creating it failed.
    fs::path fallback = base / name;
    fs::create_directories(fallback, ec);
    write_log("Dossier Vidéos non accessible en écriture (" + preferred.string() + ") : clips enregistrés dans " +
              fallback.string());
    return fallback;
}

fs::path clips_folder() {
    static std::once_flag once;
    static fs::path folder;
    // The first caller resolves the folder while concurrent callers wait; later calls return the
    // cached path. data_dir() is evaluated before value_or, so the data folder is created even
    // when a user base exists.
    std::call_once(once, [] { folder = resolve_clips_folder(user_base().value_or(data_dir())); });
    return folder;
}

}  // namespace tarvo
