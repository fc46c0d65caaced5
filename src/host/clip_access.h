// Which clip files the page's players may read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// The file to serve for a requested clip path (clip_file_for, ClipUse::Show):
// this program's ".mp4" clips directly in the clips folder, once every link
// is resolved, and the ".mp4" or ".mkv" clips of OBS that the library knows,
// regular files of the user's own; nothing otherwise (absent or empty path,
// another extension, folders, missing files, files in subfolders or outside,
// links leading out of the folder).
std::optional<std::string> allowed_clip_path(std::optional<std::string_view> requested);

}  // namespace tarvo
