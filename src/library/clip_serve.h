// Serving a clip file to the page's video player, with byte ranges.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "library/page_response.h"

namespace tarvo {

// Largest body of a partial answer.
constexpr uint64_t kMaxRangeBytes = 4 * 1024 * 1024;

// Answers a request for a clip file the page server has already allowed:
// 200 with the whole file, or 206 with one span of at most kMaxRangeBytes
// for a "bytes=A-B", "bytes=A-" or "bytes=-N" range; a range value outside
// that grammar is ignored. 404 when the file cannot be opened, 416 for a span
// outside the file, 500 when the span cannot be read.
PageResponse serve_clip(const std::string& path, std::optional<std::string_view> range);

}  // namespace tarvo
