// Which clip files the page's players may read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// The file to serve for a requested clip path: its canonical path when the
// request names an existing regular ".mp4" file (any case) lying directly in
// the clips folder once every link is resolved; nothing otherwise (absent or
// empty path, another extension, folders, missing files, files in subfolders
// or outside, links leading out of the folder).
std::optional<std::string> allowed_clip_path(std::optional<std::string_view> requested);

}  // namespace tarvo
