/*
 * Takes over the previous product's installation in a fixed order. It copies the old data folder's
 * entries, renames the old clips folders, rewrites the library for the renames that worked, then
 * moves the autostart entry. move_clips_folders returns the (old, new) pairs that actually moved,
 * and fix_library consumes only those, so a clips folder left under its old name keeps its library
 * paths. Every failure is logged and the next step still runs.
 */
#include "core/migration.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_input.h"
#include "core/autostart.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/user_dirs.h"
#include "platform/autostart.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

using Move = std::pair<fs::path, fs::path>;  // old folder, new folder

// True only for an existing folder, following links; any error counts as false.
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// symlink_status does not follow links, so a broken link counts as something there; a status that
// cannot be read has type none, for which exists is false.
bool nothing_at(const fs::path& p) {
    std::error_code ec;
    return !fs::exists(fs::symlink_status(p, ec));
}

// Copies only the top-level entries, each on its own: an entry that fails is logged and the rest
// still go. An error while iterating ends the copy silently. Files already in the new folder are
// overwritten.
void copy_data_folder(const fs::path& old_dir, const fs::path& new_dir) {
    std::error_code ec;
    fs::directory_iterator it(old_dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        fs::path name = it->path().filename();
        if (name == "webview") continue;  // the old web view's cache
        fs::path target = new_dir / name;
        std::error_code err;
        if (is_folder(it->path())) err = copy_dir_all(it->path(), target);
        else fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, err);
        if (err) write_log("Reprise de " + target.string() + " impossible (" + err.message() + ")");
    }
}

std::vector<Move> move_clips_folders(const fs::path& base) {
    std::vector<Move> moves;
    fs::path videos = videos_folder(base);
    // The Videos folder is tried first, then base itself, matching the two places where
    // resolve_clips_folder may have put the clips.
    for (const fs::path& parent : {videos, base}) {
        fs::path old_folder = parent / "Tarvo Clipper";
        fs::path new_folder = parent / "Tarvo Studio";
        // A "Tarvo Studio" entry that already exists is never replaced; the old folder then stays
        // where it is.
        if (!is_folder(old_folder) || !nothing_at(new_folder)) continue;
        std::error_code ec;
        fs::rename(old_folder, new_folder, ec);
        if (ec) {
            write_log("Dossier des clips gardé sous l'ancien nom (" + ec.message() + ")");
            continue;
        }
        write_log("Clips déplacés : " + old_folder.string() + " → " + new_folder.string());
        moves.emplace_back(old_folder, new_folder);
    }
    return moves;
}

// Points the library's clip paths into the renamed folders. The file is
// replaced in one step: a torn library would lose every clip record.
void fix_library(const fs::path& data, const std::vector<Move>& moves) {
    fs::path file = data / "library.json";
    auto text = platform::read_whole_file(file);
    // With no library file there are no paths to fix.
    if (!text) return;
    std::optional<nlohmann::json> read = read_json(*text);
    // A library that is not valid JSON or not an array is left untouched.
    if (!read || !read->is_array()) return;
    nlohmann::json& lib = *read;
    for (auto& entry : lib) {
        if (!entry.is_object()) continue;
        auto p = entry.find("path");
        if (p == entry.end() || !p->is_string()) continue;
        fs::path path(p->get<std::string>());
        // The first move under which the path lies wins, e.g. ".../Tarvo Clipper/a.mp4" becomes
        // ".../Tarvo Studio/a.mp4"; entries without a string "path" are kept as they are.
        for (const auto& [old_folder, new_folder] : moves) {
            if (auto rest = path_below(path, old_folder)) {
                *p = (new_folder / *rest).string();
                break;
            }
        }
    }
    std::string out;
    // dump throws on strings that are not valid UTF-8; the library file then stays unchanged.
    try {
        out = lib.dump(2);
    } catch (const std::exception&) {
        return;
    }
    (void)platform::replace_file(file, data / "library.tmp", out);
}

}  // namespace

std::error_code copy_dir_all(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    fs::create_directories(dst, ec);
    if (ec) return ec;
    fs::directory_iterator it(src, ec);
    if (ec) return ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return ec;
        // symlink_status keeps a link to a folder from being descended into; it goes to copy_file
        // like a file.
        fs::file_status own = it->symlink_status(ec);
        if (ec) return ec;
        fs::path target = dst / it->path().filename();
        if (fs::is_directory(own)) ec = copy_dir_all(it->path(), target);
        else fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
        if (ec) return ec;
    }
    // At the normal end this is the iterator's last increment error, which is empty.
    return ec;
}

void migrate_previous_install() {
    fs::path new_dir = data_dir();
    fs::path old_dir = new_dir.parent_path() / "TarvoClipper";
    std::error_code ec;
    // Only our own settings file stops it: a folder or a broken link by that
    // name is no settings file.
    if (!fs::is_regular_file(old_dir / "config.json", ec) || fs::is_regular_file(new_dir / "config.json", ec)) return;

    write_log("Passage de Tarvo Clipper à Tarvo Studio");
    copy_data_folder(old_dir, new_dir);

    // Without a user base the clips folders are not looked for, and the library keeps its old
    // paths.
    if (auto base = user_base()) {
        auto moves = move_clips_folders(*base);
        if (!moves.empty()) fix_library(new_dir, moves);
    }

    // Our entry is set only when the old one existed, so a user who had autostart off keeps it
    // off.
    if (platform::autostart_entry_present("tarvo-clipper")) {
        platform::remove_autostart_entry("tarvo-clipper");
        set_autostart(true);
    }
}

}  // namespace tarvo
