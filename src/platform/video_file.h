// What a file is, for taking it as a clip that another program announced:
// its container read from its content (through the descriptor opened for
// it), and whether a path names a plain file of the user's own.
#pragma once

#include <filesystem>

#include "platform/opened_file.h"
#include "platform/result.h"

namespace tarvo::platform {

enum class VideoContainer { Mp4, Matroska };

// The container of an open media file that the media library reads, by its
// content, as MP4 (or its QuickTime family) or Matroska/WebM and in which it
// finds at least one video stream; an error otherwise (not a media file,
// another container, no video stream, unreadable). Every byte is read
// through `file`, never by a name.
Result<VideoContainer> probe_video_file(const OpenedFile& file);

// True when the path names a regular file itself (a link, even to a regular
// file, is not one) owned by the user this program runs as.
bool own_regular_file(const std::filesystem::path& path);

}  // namespace tarvo::platform
