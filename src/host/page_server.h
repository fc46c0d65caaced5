// The answers of the page's own address scheme: the page, its logo, the chat
// list, clip files, the preview image and the overlay images.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "library/clip_serve.h"
#include "library/page_response.h"

namespace tarvo {

// A request target split at its first "?": the path ("/" when empty) and
// the query, absent without a "?".
struct RequestTarget {
    std::string path;
    std::optional<std::string> query;
};
RequestTarget split_target(std::string_view target);

// The value of the first "&"-separated piece of the query that begins with
// "f=", percent-decoded; absent without one.
std::optional<std::string> file_parameter(const std::optional<std::string>& query);

// The "w=" of a preview request: the width in pixels at which the page shows
// the preview, 1 to 99999 in decimal digits; absent otherwise.
std::optional<uint32_t> preview_width_parameter(const std::optional<std::string>& query);
// Whether a preview request carries "next=1": the page has shown the latest
// image and wants a newer one, which the answer then waits for (at most
// kPreviewNextWait) instead of giving the same image again.
bool preview_next_parameter(const std::optional<std::string>& query);
inline constexpr std::chrono::milliseconds kPreviewNextWait{1500};

// The Range header as the clip server takes it: absent when the value holds
// any byte other than tab and the visible ASCII characters 32 to 126.
std::optional<std::string_view> usable_range(std::optional<std::string_view> range);

// The clip route: 403 "interdit" unless allowed_clip_path admits the file,
// else serve_clip's answer for it.
PageResponse serve_clip_request(std::optional<std::string_view> file, std::optional<std::string_view> range);

// The same route for the loopback listener's media players: the answer of
// stream_clip, or the 403 above with nothing to stream.
ClipStream stream_clip_request(std::optional<std::string_view> file, std::optional<std::string_view> range);

// Answers one request of the scheme. `target` is the address's path with its
// query ("/clip?f=..."); `range` is the Range header's value when present.
PageResponse serve_page_request(std::string_view target, std::optional<std::string_view> range);

}  // namespace tarvo
