// How a media file reaches the clips folder without a half-written file ever
// showing there and without replacing another file: its name is first
// reserved by creating an empty file exclusively, the media is written to a
// sibling "{name}.part" (not an MP4 name, so no list shows it), and the
// finished file is renamed over the empty reservation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/result.h"

namespace tarvo {

// Creates, exclusively, the first of candidate(1), candidate(2), … that does
// not exist yet (at most 10,000 tries). A failure other than a taken name
// stops the search; the error comes back with the candidate that was tried.
struct ReservedName {
    std::filesystem::path path;
    std::error_code error;  // set: nothing was created
};
ReservedName reserve_first_free(const std::function<std::filesystem::path(int)>& candidate);

// "{path}.part": where the file is written before it gets its name.
std::filesystem::path part_path(const std::filesystem::path& path);

// An empty regular file: the reservation of a name, which a finished file may replace.
bool is_name_reservation(const std::filesystem::path& path);

// Whether `path` holds something other than an empty reservation.
bool name_taken(const std::filesystem::path& path);

// Renames the finished file to `path`: over an empty reservation, or where
// nothing is; never over another file (an Exists error).
platform::Result<void> publish_file(const std::filesystem::path& finished, const std::filesystem::path& path);

// Removes `path` when it is a regular file (never through a link); quiet.
void remove_own_file(const std::filesystem::path& path);

// Makes the media file `path` by way of its part file: a part left by an
// interrupted save is removed, `write` writes the media into the part, the
// index is moved to the front, and the part is published under `path`. On
// any failure the part and an empty reservation at `path` are removed.
// `write` gives its own failure text; the index and publish steps give
// `fail(stage, detail)` with stage "index" or "finalisation".
using PartWriter = std::function<std::optional<std::string>(const std::filesystem::path& part)>;
using StageFailure = std::function<std::string(const char* stage, const std::string& detail)>;
std::optional<std::string> write_and_publish(const std::filesystem::path& path, const PartWriter& write,
                                             const StageFailure& fail);

// Clears what saves killed before their end left in `folder`: for each
// "{name}.part" whose "{name}" is an MP4 name held by an empty reservation,
// the ".part", the index rewrite's "{name}.tmp" when there is one, and the
// reservation. Nothing else is touched: a ".part" alone, an empty MP4 file
// without its ".part", or a ".part" beside a finished clip stay. Only for a
// folder where no save of ours runs. Gives the files removed.
std::vector<std::filesystem::path> remove_torn_saves(const std::filesystem::path& folder);

}  // namespace tarvo
