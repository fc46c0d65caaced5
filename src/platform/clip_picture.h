// A small still picture of a clip, for its card in the clip list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/result.h"

namespace tarvo::platform {

// The picture of the clip's first video track shown at `at_seconds` (the
// first picture at or after it; the last one of a shorter track), scaled
// down to fit `max_width` × `max_height` with its proportions kept (never
// up), as a JPEG file. An error when the file cannot be read, has
// no video track, no picture, or a size of zero.
Result<std::vector<uint8_t>> clip_picture_jpeg(const std::filesystem::path& path, double at_seconds,
                                              uint32_t max_width, uint32_t max_height);

}  // namespace tarvo::platform
