/*
 * Keeps library.json, a list of Entry records, behind one process-wide mutex. read_library_file
 * reads and parses the file and reports whether it was missing, readable or unreadable.
 * save_library first renames an unreadable file aside, then writes the new text through a
 * temporary file. update_entry is the read-modify-write path: under the lock it loads the list,
 * drops entries whose files fail metadata_readable, finds or appends the path's entry, applies the
 * change and saves. find_entry and first_entries hold the lock only while loading and then search
 * their own copy.
 */
#include "library/library.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "base/clock.h"
#include "core/log.h"
#include "core/paths.h"
#include "library/clip_path.h"
#include "library/library_json.h"
#include "base/os_error.h"
#include "platform/file_replace.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

enum class FileState { Missing, Readable, Unreadable };

struct LoadedLibrary {
    std::vector<Entry> entries;
    FileState state = FileState::Missing;
};

LoadedLibrary read_library_file(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // Only ENOENT counts as Missing. A permission or other open error counts as Unreadable, which
    // makes save_library try to move the file aside.
    if (!f) return {{}, errno == ENOENT ? FileState::Missing : FileState::Unreadable};
    std::string text;
    char buf[16384];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    // A read error or a parse failure both count as Unreadable, so save_library keeps such a file
    // aside before replacing it.
    if (failed) return {{}, FileState::Unreadable};
    auto entries = parse_library(text);
    if (!entries) return {{}, FileState::Unreadable};
    return {std::move(*entries), FileState::Readable};
}

// Moves an unreadable library.json to a free "library.bad-{unix}.json" name
// beside it, so that the save that follows does not destroy what it held.
std::optional<std::string> keep_unreadable_aside(const fs::path& path, fs::path& aside) {
    // Aside names are built from the current Unix time in seconds.
    const std::string base = "library.bad-" + std::to_string(unix_seconds());
    aside = path.parent_path() / (base + ".json");
    std::error_code ec;
    // Tries "-2", "-3" and so on until no file or link holds the name. symlink_status is used so
    // that a dangling link also counts as taken.
    for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) aside = path.parent_path() / (base + "-" + std::to_string(n) + ".json");
    // If the rename fails, the save is abandoned with the OS error text, so the unreadable file is
    // never overwritten.
    if (std::rename(path.c_str(), aside.c_str()) != 0) return os_error_text(errno);
    return std::nullopt;
}

// Accepts a piece of at least 8 characters made only of digits and dashes, such as "12-34-56" or
// "12345678".
bool is_date_or_time(std::string_view piece) {
    if (piece.size() < 8) return false;
    for (char c : piece)
        if (!((c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

// A function-local static, created on first use and shared by every caller.
std::mutex& library_lock() {
    static std::mutex lock;
    return lock;
}

fs::path library_path() { return data_dir() / "library.json"; }

// A Missing or an Unreadable file both give an empty list; the state is dropped.
std::vector<Entry> load_library() { return read_library_file(library_path()).entries; }

SaveResult save_library(const std::vector<Entry>& entries) {
    static const std::string kFailed = "Enregistrement de la bibliothèque impossible : ";
    std::optional<std::string> text = library_text(entries);
    // library_text refuses text that is not UTF-8, so nothing is written at all.
    if (!text) return {kFailed + "texte non UTF-8", {}};
    const fs::path dir = data_dir();
    const fs::path path = dir / "library.json";
    SaveResult result;
    // The file is read again only to learn its state. A Missing or Readable file is simply
    // replaced.
    if (read_library_file(path).state == FileState::Unreadable) {
        fs::path aside;
        if (auto error = keep_unreadable_aside(path, aside)) return {kFailed + "library.json illisible non déplacé (" + *error + ")", {}};
        result.kept_aside = aside.string();
    }
    // kept_aside stays set even when the replace fails, so the caller can still log where the old
    // file went.
    if (auto replaced = platform::replace_file(path, dir / "library.tmp", *text); !replaced.ok()) {
        result.error = kFailed + replaced.error().text();
    }
    return result;
}

SaveResult update_entry(std::string_view path, const std::function<void(Entry&)>& change) {
    SaveResult result;
    {
        std::lock_guard guard(library_lock());
        std::vector<Entry> entries = load_library();
        // Entries whose files fail metadata_readable are dropped on every update, so each save
        // also prunes the list.
        std::erase_if(entries, [](const Entry& e) { return !metadata_readable(e.path); });
        Entry* entry = nullptr;
        for (Entry& e : entries) {
            if (paths_equal(e.path, path)) {
                entry = &e;
                break;
            }
        }
        // The pointer from emplace_back stays valid because nothing is inserted between here and
        // change().
        if (!entry) entry = &entries.emplace_back(blank_entry(std::string(path)));
        change(*entry);
        result = save_library(entries);
    }
    // Logged outside the library lock, which stays the innermost one.
    if (!result.kept_aside.empty()) write_log("Bibliothèque illisible : copie gardée dans " + result.kept_aside);
    return result;
}

SaveResult record_clip(std::string_view path, std::string_view trigger, std::string_view title, std::string_view game,
                       bool engine_clip) {
    // clip_id and url are never touched here, so an uploaded clip keeps its site id and address.
    return update_entry(path, [&](Entry& e) {
        e.trigger = trigger;
        e.title = title;
        e.game = game;
        e.engine_clip = engine_clip;
    });
}

Entry find_entry(std::string_view path) {
    std::vector<Entry> entries;
    {
        std::lock_guard guard(library_lock());
        entries = load_library();
    }
    // The first matching entry wins; any later duplicates for the same path are ignored.
    for (Entry& e : entries)
        if (paths_equal(e.path, path)) return std::move(e);
    return blank_entry(std::string(path));
}

std::string clip_game_name(const Entry& entry) {
    if (!entry.game.empty()) return entry.game;
    const std::string stem = file_stem(entry.path);
    // The stem is split on every single space, so two spaces in a row give an empty piece.
    std::vector<std::string_view> pieces;
    std::string_view rest = stem;
    for (;;) {
        std::size_t space = rest.find(' ');
        pieces.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    const std::size_t n = pieces.size();
    // For example, "Some Game 12-34-56 78-90-12" splits into four pieces, the last two pass, and
    // the result is "Some Game". "Game 12345678" has only two pieces and gives "".
    if (n < 3 || !is_date_or_time(pieces[n - 2]) || !is_date_or_time(pieces[n - 1])) return {};
    std::string game;
    // All pieces but the last two are joined again with single spaces.
    for (std::size_t i = 0; i + 2 < n; ++i) {
        if (i > 0) game.push_back(' ');
        game.append(pieces[i]);
    }
    return game;
}

}  // namespace tarvo

namespace tarvo {

namespace {

// For each path, its first entry (the one find_entry takes); library.json is
// read once.
std::vector<std::optional<Entry>> first_entries(const std::vector<std::filesystem::path>& paths) {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(library_lock());
        entries = load_library();
    }
    std::vector<std::optional<Entry>> found;
    found.reserve(paths.size());
    for (const auto& path : paths) {
        const std::string p = path.string();
        const auto it =
            std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return paths_equal(e.path, p); });
        found.push_back(it != entries.end() ? std::optional<Entry>(*it) : std::nullopt);
    }
    return found;
}

}  // namespace

std::vector<bool> library_holds(const std::vector<std::filesystem::path>& paths) {
    std::vector<bool> held;
    for (const auto& entry : first_entries(paths)) held.push_back(entry.has_value());
    return held;
}

std::vector<bool> engine_clips_held(const std::vector<std::filesystem::path>& paths) {
    std::vector<bool> held;
    for (const auto& entry : first_entries(paths)) held.push_back(entry && entry->engine_clip);
    return held;
}

}  // namespace tarvo
