// What a file is, for taking it as a clip that another program announced:
// its container read from its content, and whether it is a plain file of
// the user's own.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace tarvo::platform {

enum class VideoContainer { Mp4, Matroska };

// The container of a media file that the media library opens, by its
// content, as MP4 (or its QuickTime family) or Matroska/WebM and in which it
// finds at least one video stream; an error otherwise (not a media file,
// another container, no video stream, unreadable).
Result<VideoContainer> probe_video_file(const std::filesystem::path& path);

// True when the path names a regular file itself (a link, even to a regular
// file, is not one) owned by the user this program runs as.
bool own_regular_file(const std::filesystem::path& path);

}  // namespace tarvo::platform
