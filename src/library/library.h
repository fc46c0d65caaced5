// The clip library: library.json in the data folder, the one lock that
// guards it, and the ways of reading and changing it.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "library/entry.h"

namespace tarvo {

// The outcome of a library save: empty error when it was written.
struct SaveResult {
    std::string error;       // French text naming the cause, ready for the log or a toast
    std::string kept_aside;  // where an unreadable library.json was moved before the save, if it was
    bool ok() const { return error.empty(); }
};

// The library's one lock. Every read and write of library.json holds it:
// readers around the load, writers from the load to the end of the save.
// Not re-entrant, and the innermost lock: nothing else is taken while it is held.
std::mutex& library_lock();

std::filesystem::path library_path();  // "library.json" in the data folder

// The entries of library.json, in file order; empty when the file is missing
// or unreadable. The caller holds library_lock().
std::vector<Entry> load_library();

// Writes the entries as library.json through "library.tmp" and a rename.
// A library.json that cannot be read is first kept aside as
// "library.bad-{unix seconds}.json", so its site ids are not lost.
// The caller holds library_lock() (and logs kept_aside once it is released).
SaveResult save_library(const std::vector<Entry>& entries);

// The one way of changing the library: under the lock, loads it, drops the
// entries whose files are gone, finds the path's entry (appending a blank one
// when there is none), applies change and saves the whole list. Logs where an
// unreadable library was kept aside.
SaveResult update_entry(std::string_view path, const std::function<void(Entry&)>& change);

// Adds the clip's entry or sets its trigger, title, game and whether the
// program's engine wrote it; the site id and address of an uploaded clip are
// kept.
SaveResult record_clip(std::string_view path, std::string_view trigger, std::string_view title, std::string_view game,
                       bool engine_clip = false);

// For each path, whether the library holds an entry for it (path equality
// of paths_equal); library.json is read once.
std::vector<bool> library_holds(const std::vector<std::filesystem::path>& paths);

// For each path, whether the library holds an entry for it that the
// program's engine wrote (path equality of paths_equal); library.json is
// read once.
std::vector<bool> engine_clips_held(const std::vector<std::filesystem::path>& paths);

// A copy of the path's entry, or a blank entry for the path.
Entry find_entry(std::string_view path);

// The game shown and sent with a clip: the entry's game, else the game part
// of a file named "{game} {YYYY-MM-DD} {HH-MM-SS}.mp4", else "".
std::string clip_game_name(const Entry& entry);

}  // namespace tarvo
