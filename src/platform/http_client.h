// The HTTP transport: one request, start to end, with nothing kept between
// requests (no connection, cookie or cache). TLS certificates are verified
// against the system's root store. Redirects are followed (at most 5) only
// to the same host and port and never from https to http: any other
// redirect ends the request as a transport failure. A reply body is never
// taken beyond its cap: a larger one (announced or as it arrives) ends the
// request as a transport failure at once. What a reply means (statuses,
// JSON, retries) is the caller's business.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::platform {

// A request body read piece by piece as it is sent: `size` bytes (they go
// into Content-Length), each piece asked for at its offset. `read` fills
// `out` from `offset` and gives how many bytes it put there (fewer than
// asked only at the end), or nothing to end the request as a transport
// failure. A redirect asks for the body again from offset 0.
struct HttpBodySource {
    uint64_t size = 0;
    std::function<std::optional<size_t>(uint64_t offset, std::span<char> out)> read;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // "Name: value" lines. A line with a line break is refused.
    std::vector<std::string> headers;
    // Without it no User-Agent header is sent.
    std::optional<std::string> user_agent;
    // The body from memory, or streamed from a source; at most one of them.
    std::optional<std::string> body;
    std::optional<HttpBodySource> body_source;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{20'000};
    // When set: the transfer ends once nothing moved either way for this
    // long (whole seconds, at least one).
    std::optional<std::chrono::milliseconds> stall_timeout;
    bool read_reply_body = true;
    // The most reply-body bytes taken, into memory or into reply_file.
    uint64_t max_body_bytes = kDefaultMaxBody;
    // When set, the reply body goes into this file (created or emptied)
    // instead of HttpResponse::body.
    std::optional<std::filesystem::path> reply_file;
    // With reply_file: the file system that holds it keeps at least this many
    // bytes free. Its free space is read through the open file before the
    // first byte is written and again as the file grows, and the transfer
    // ends as soon as the rest of the announced body (or, without a length,
    // the next piece) would not fit above it. 0: no such limit.
    uint64_t reply_file_keep_free = 0;

    static constexpr uint64_t kDefaultMaxBody = 4ull << 20;
};

struct HttpResponse {
    // The HTTP status, or nothing on a transport failure.
    std::optional<long> status;
    std::string body;
    // The transport failure's description when there is no status.
    std::string error;
    // Reply-body bytes taken (kept in body or written to reply_file).
    uint64_t body_bytes = 0;
    // True when the transfer was ended because the body passed its cap.
    bool too_large = false;
    // True when the transfer was ended to keep reply_file_keep_free free.
    bool no_room = false;
};

// Whether a redirect from one address to another may be followed: same
// host (letter case ignored) and port, and no step from https down to http.
bool redirect_allowed(std::string_view from_url, std::string_view to_url);

HttpResponse http_send(const HttpRequest& request);

}  // namespace tarvo::platform
