// Serving a clip file to the page's video player, with byte ranges.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "library/page_response.h"

namespace tarvo {

// Largest body of a partial answer.
constexpr uint64_t kMaxRangeBytes = 4 * 1024 * 1024;

// The bytes a Range header asks for.
struct Span {
    uint64_t start = 0;
    uint64_t end = 0;  // inclusive
    bool partial = false;
};

enum class RangeOutcome { Whole, Partial, Unsatisfiable };

// Reads the Range value against the file size; span is set for Partial, its
// length limited to `cap` bytes (at least one).
RangeOutcome read_range(std::optional<std::string_view> range, uint64_t size, uint64_t cap, Span& span);

// The media type a clip file is served with: "video/x-matroska" for a
// ".mkv" file (OBS's own replays), "video/mp4" for every other.
std::string clip_media_type(std::string_view path);

// Answers a request for a clip file the page server has already allowed:
// 200 with the whole file, or 206 with one span of at most kMaxRangeBytes
// for a "bytes=A-B", "bytes=A-" or "bytes=-N" range; a range value outside
// that grammar is ignored. 404 when the file cannot be opened, 416 for a span
// outside the file, 500 when the span cannot be read.
PageResponse serve_clip(const std::string& path, std::optional<std::string_view> range);

// A clip answer whose body stays in the file until it is sent.
struct ClipStream {
    PageResponse response;  // status and headers; the body of an error answer
    std::ifstream file;     // at the next byte of the span
    uint64_t left = 0;      // bytes of the span not read yet
};

// The answer serve_clip gives, for a media player that reads its answers to
// the end: a range is answered whole, however long (the player takes the
// length of an answer to a range from its start for the rest of the file),
// and the body is read piece by piece while it is sent.
ClipStream stream_clip(const std::string& path, std::optional<std::string_view> range);

// The next piece of the body, at most `max` bytes, into `piece`. False when
// nothing is left or the file ends before the span does (it was cut short
// since the answer began).
bool read_clip_piece(ClipStream& stream, std::string& piece, std::size_t max);

}  // namespace tarvo
