// A small, strict reader of HTTP/1.x request heads, for the loopback clip
// listener.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarvo {

struct IncomingRequest {
    std::string method;                // as sent; a token
    std::string target;                // origin form, begins with "/"
    std::optional<std::string> range;  // the Range header's value
};

// A request head that cannot be served, with the status that answers it.
struct HttpRefusal {
    int status;  // 400, 431 or 505
};

// Reads one request head: the request line, the header lines and the empty
// line, each ending in CRLF (the whole text must be exactly that). Refuses
// malformed lines, folded or nameless headers, control bytes, targets not in
// origin form, two Range headers (400), versions other than HTTP/1.0 and
// HTTP/1.1 (505), and heads of more than kMaxHttpHead bytes (431).
std::variant<IncomingRequest, HttpRefusal> parse_http_request(std::string_view head);

constexpr size_t kMaxHttpHead = 16 * 1024;

}  // namespace tarvo
