// Where clip files may lie, and which files the page's players, the card
// pictures and the uploads may read: this program's clips folder, and the
// recording folders that OBS reported in this run (its replays are written
// there, named as OBS names them).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/opened_file.h"

namespace tarvo {

// Remembers a recording folder that OBS reported, once resolved through its
// links; a folder that does not exist is not kept.
void add_obs_record_folder(const std::filesystem::path& folder);

// The recording folders OBS reported in this run, resolved.
std::vector<std::filesystem::path> obs_record_folders();

// True when the name's extension is "mp4" or "mkv" in any ASCII case: the
// files this program and OBS write as clips.
bool has_clip_extension(std::string_view name);

// The canonical path of `path` when, its folder resolved through links, it
// names an entry lying directly in `folder` (itself resolved); nothing
// otherwise. The file itself is not followed: a link in the folder stays a
// link.
std::optional<std::filesystem::path> directly_in(const std::filesystem::path& path,
                                                 const std::filesystem::path& folder);

// Whether an opened file may be taken as a clip by what its descriptor says:
// a regular file owned by the user this program runs as (its real user id),
// with no other name (a hard link elsewhere could name a private file).
bool own_single_file(const platform::FileState& file);

enum class ClipUse {
    Show,    // a player or a card picture
    Upload,  // the file is sent to the site
};

// The file to read for a clip path: its canonical path when the path names
// an existing regular ".mp4" file lying directly in the clips folder once
// every link is resolved (this program's own clips), or a file the library
// knows, named ".mp4" or ".mkv", that is a regular file of the user's own
// (not a link) - for an upload also lying directly in the clips folder or in
// a recording folder OBS reported in this run. Nothing otherwise.
std::optional<std::string> clip_file_for(std::optional<std::string_view> requested, ClipUse use);

}  // namespace tarvo
