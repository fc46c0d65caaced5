// The HTTP transport: one request, start to end, with nothing kept between
// requests (no connection, cookie or cache). TLS certificates are verified
// against the system's root store. Redirects are followed (at most 5), only
// to http and https addresses, and a header set here (Authorization
// included) is never sent to another host or port. What a reply means
// (statuses, JSON, retries) is the caller's business.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::platform {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    // "Name: value" lines. A line with a line break is refused.
    std::vector<std::string> headers;
    // Without it no User-Agent header is sent.
    std::optional<std::string> user_agent;
    // The body from memory, or streamed from a file (its size goes into
    // Content-Length); at most one of them.
    std::optional<std::string> body;
    std::optional<std::filesystem::path> body_file;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{20'000};
    // When set: the transfer ends once nothing moved either way for this
    // long (whole seconds, at least one).
    std::optional<std::chrono::milliseconds> stall_timeout;
    bool read_reply_body = true;
};

struct HttpResponse {
    // The HTTP status, or nothing on a transport failure.
    std::optional<long> status;
    std::string body;
    // The transport failure's description when there is no status.
    std::string error;
};

HttpResponse http_send(const HttpRequest& request);

}  // namespace tarvo::platform
