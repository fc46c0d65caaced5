// The page's clip list: the MP4 files of the clips folder and the library's
// clips elsewhere, newest first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/clip_path.h"
#include "library/entry.h"

namespace tarvo {

// One clip object per clip file (keys "at", "clip_id", "game", "name",
// "path", "size", "title", "trigger", "uploading", "url"), sorted by "at",
// newest first; clips with the same second keep the gathering order (the
// folder's files in listing order, then the library's in library order).
// Only regular files that are not empty count as clips. Never fails: failures shrink the list.
std::vector<nlohmann::json> list_clips(const PathSet& uploading);

// The same for a given clips folder.
std::vector<nlohmann::json> list_clips_in(const std::filesystem::path& folder, const PathSet& uploading);

// The clip object of one file, or nothing when the file is gone, is not a
// regular file, is empty (a name held by a save) or was last changed
// before 1970.
std::optional<nlohmann::json> clip_to_json(const std::string& path, const std::vector<Entry>& entries,
                                           const PathSet& uploading);

}  // namespace tarvo
