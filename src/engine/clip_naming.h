// Clip file names in the clips folder, the saving procedure around the clip
// writer, and retention of the 50 newest MP4 files.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/clip_publish.h"

namespace tarvo {

inline constexpr std::size_t kKeptClips = 50;

// The game as a file-name part: control characters (U+0000–U+001F,
// U+007F–U+009F) and < > : " / \ | ? * removed, white space trimmed at both
// ends, "Clip" when nothing is left.
std::string clean_game_text(std::string_view game);

// "YYYY-MM-DD HH-MM-SS" of a local broken-down time; the Unix seconds in
// decimal when the local time reads year 0 (or could not be had).
std::string clip_time_stamp(const std::tm* local, uint64_t unix_seconds);
// The same for the local time of `unix_seconds`.
std::string clip_time_stamp(uint64_t unix_seconds);

// 30 s for the trigger "kill", 300 s for any other.
uint32_t requested_clip_seconds(std::string_view trigger);

// Creates, exclusively, the first free clip file "{stem}.mp4", then
// "{stem}-2.mp4", "{stem}-3.mp4", … in the folder and returns its path, so an
// existing clip is never overwritten. The suffix keeps the stem's last piece
// made of digits and hyphens, so the game still reads from the file name.
// When creation fails for another reason than a taken name, the error comes
// back with the path that was tried.
// The reservation is held until the returned value is settled or destroyed.
using ReservedClip = ReservedName;
ReservedClip reserve_clip_path(const std::filesystem::path& folder, const std::string& stem);

// An MP4 file of the clips folder with its last-write time.
struct ClipFile {
    std::filesystem::path path;
    std::filesystem::file_time_type written;
};

// Whether a file name's extension (after the last dot, unless that dot is
// the name's first character) is exactly "mp4".
bool has_mp4_extension(const std::filesystem::path& name);

// The folder's MP4 files (regular files only, links not followed) whose
// metadata can be read, in listing order; an unreadable folder gives none.
std::vector<ClipFile> collect_clip_files(const std::filesystem::path& folder);

// Whether a file name is one this program gives its clips: "{game}
// {YYYY-MM-DD HH-MM-SS}.mp4" with a cleaned game text, optionally followed
// (before ".mp4") by the numbers and excerpt marks that later saves and trims
// add: "-2", " (extrait)", " (extrait 2)", in any repetition.
bool is_own_clip_name(std::string_view file_name);

// Which of the given files the clip library holds as clips of the engine,
// one answer per path in order.
using LibraryLookup = std::function<std::vector<bool>(const std::vector<std::filesystem::path>&)>;

// The lookup that saves use for retention; start-up sets it once the library
// can be read. Until then no file counts as known, so nothing is pruned.
void set_clip_library_lookup(LibraryLookup lookup);

// Retention: of the folder's regular MP4 files, only the clips this
// program's engine made count, those with its own names that the library
// holds as the engine's (and `spare`); every one of them beyond the `keep`
// newest by last-write time (stable for equal times) is deleted, each with a
// log line. Any other file, however it is named and whatever entry the
// library has for it (an OBS replay), stays and is not counted. `spare` is
// never deleted: it is the clip just written, which the library does not hold
// yet and which must not go even when other files carry later times.
// Failures are ignored.
void prune_clips_folder(const std::filesystem::path& folder, const LibraryLookup& known, std::size_t keep = kKeptClips,
                        const std::filesystem::path& spare = {});

// Writes a clip to the given path for the given requested seconds; nothing on
// success, else the French error text.
using ClipWriter = std::function<std::optional<std::string>(const std::filesystem::path&, uint32_t)>;

struct SavedClip {
    bool ok = false;
    std::filesystem::path path;  // when ok
    std::string error;           // when not ok
};

// Names the clip of `current_game` taken at `unix_seconds`, has `write` cut
// it, logs the outcome and, after a success, prunes the folder.
SavedClip save_named_clip(std::string_view current_game, std::string_view trigger,
                          const std::filesystem::path& folder, uint64_t unix_seconds, const ClipWriter& write);

}  // namespace tarvo
