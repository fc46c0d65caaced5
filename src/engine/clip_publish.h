// How a media file reaches the clips folder without a half-written file ever
// showing there and without replacing another file: its name is first
// reserved by creating an empty file exclusively, the media is written to a
// sibling "{name}.part" (not an MP4 name, so no list shows it), and the
// finished file is renamed over the empty reservation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/result.h"

namespace tarvo {

// A name held for a save, from its making to the save's end: the empty file
// at `path`. Its identity is written to the save journal of the data folder
// before the name appears, so that the next start can take back a
// reservation that a killed save left, and never another file. Settling it
// (at the latest when it is destroyed) removes the empty file when it is
// still the one made here (a finished file that replaced it stays) and
// drops it from the journal.
class ReservedName {
public:
    ReservedName() = default;
    ReservedName(std::filesystem::path p, std::error_code e) : path(std::move(p)), error(e) {}
    ReservedName(ReservedName&& other) noexcept;
    ReservedName& operator=(ReservedName&& other) noexcept;
    ~ReservedName();

    void settle();

    std::filesystem::path path;
    std::error_code error;  // set: nothing was created

private:
    friend ReservedName reserve_first_free(const std::function<std::filesystem::path(int)>& candidate);
    uint64_t ticket_ = 0;  // its journal record and its count among the saves under way; 0 for none
};

// Creates, exclusively, the first of candidate(1), candidate(2), … that does
// not exist yet (at most 10,000 tries). A failure other than a taken name
// stops the search; the error comes back with the candidate that was tried.
ReservedName reserve_first_free(const std::function<std::filesystem::path(int)>& candidate);

// What a save gives up with when the end of the program asks the work under
// way to stop (the work gate's stopping(), which writers check between samples).
inline constexpr const char* kSaveStopped = "arrêt du programme";

// "{path}.part": where the file is written before it gets its name.
std::filesystem::path part_path(const std::filesystem::path& path);

// "{path}.tmp": where the index rewrite of the part goes before it replaces the part.
std::filesystem::path rewrite_path(const std::filesystem::path& path);

// Whether anything (a link included) holds `path` or its part or temporary
// file: a save never takes such a name.
bool save_files_taken(const std::filesystem::path& path);

// An empty regular file: the reservation of a name, which a finished file may replace.
bool is_name_reservation(const std::filesystem::path& path);

// Whether `path` holds something other than an empty reservation.
bool name_taken(const std::filesystem::path& path);

// Renames the finished file to `path`: over an empty reservation, or where
// nothing is; never over another file (an Exists error).
platform::Result<void> publish_file(const std::filesystem::path& finished, const std::filesystem::path& path);

// Removes `path` when it is a regular file (never through a link); quiet.
void remove_own_file(const std::filesystem::path& path);

// Makes the media file `path` by way of its part file: the part is made
// (never over another file) and recorded in the save journal, `write` writes
// the media into it (keeping the file: opened for writing, not replaced),
// the index is moved to the front, and the part is published under `path`.
// On any failure the part and an empty reservation at `path` are removed.
// `write` gives its own failure text; the other steps give
// `fail(stage, detail)` with stage "création du fichier", "index" or
// "finalisation".
using PartWriter = std::function<std::optional<std::string>(const std::filesystem::path& part)>;
using StageFailure = std::function<std::string(const char* stage, const std::string& detail)>;
std::optional<std::string> write_and_publish(const std::filesystem::path& path, const PartWriter& write,
                                             const StageFailure& fail);

// Clears what saves killed before their end left, as the save journal
// records it: a reservation goes when its record names a file directly in
// `folder` (no "." or "..", no link on the way), with a clip name of this
// program, that is still the very empty file that was made; with it go its
// ".part" and ".tmp" while each is a file that the same save recorded.
// Nothing else is touched, whatever its name: a file that no record names, a
// record of a file elsewhere, a ".part" or ".tmp" not recorded (a download's)
// stay. The journal then keeps the records of every other folder, told by
// its identity rather than its path (one that cannot be opened, a disk not
// mounted yet and the folder made afresh in its place), for a later start;
// this run's saves keep them in it. Only while no save of ours runs.
// Gives the files removed.
std::vector<std::filesystem::path> remove_torn_saves(const std::filesystem::path& folder);

}  // namespace tarvo
