/*
 * Checks a request head byte by byte against a narrow HTTP/1.x grammar and keeps only the method,
 * the target and one Range value; every other header is checked and then dropped.
 */
#include "host/http_request.h"

namespace tarvo {

namespace {

bool token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // OR-ing 0x20 folds upper-case ASCII letters onto lower case: 'Q' (0x51) becomes 'q' (0x71).
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
}

// An empty text is no token, so an empty method or header name is refused.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!token_char(c)) return false;
    return true;
}

// Visible ASCII (a target has no spaces).
bool visible(std::string_view s) {
    for (unsigned char c : s)
        if (c <= 32 || c >= 127) return false;
    return true;
}

// Field value bytes: tab, space, visible ASCII and bytes above 127.
bool field_value(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::variant<IncomingRequest, HttpRefusal> parse_http_request(std::string_view head) {
    // The size test runs first, so an oversized head gets 431 even when it is also malformed.
    if (head.size() > kMaxHttpHead) return HttpRefusal{431};
    if (!head.ends_with("\r\n\r\n")) return HttpRefusal{400};
    // Removing only the last CRLF of the blank line leaves each line its own CRLF, so next_line
    // always finds one: GET / HTTP/1.1 followed by two CRLFs keeps one line, and head is then
    // empty.
    head.remove_suffix(2);  // the empty line; every remaining line ends in CRLF

    auto next_line = [&head](std::string_view& line) {
        const auto end = head.find("\r\n");
        line = head.substr(0, end);
        head.remove_prefix(end + 2);
    };

    std::string_view line;
    next_line(line);
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos)
        return HttpRefusal{400};
    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces: a third one, or fewer than two, is 400.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return HttpRefusal{400};
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || target.empty() || target[0] != '/' || !visible(target)) return HttpRefusal{400};
    if (!version.starts_with("HTTP/")) return HttpRefusal{400};
    // A version that does not start with HTTP/ is malformed (400); HTTP/2.0 is well formed but
    // unsupported (505).
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return HttpRefusal{505};

    IncomingRequest request{std::string(method), std::string(target), std::nullopt};
    while (!head.empty()) {
        next_line(line);
        if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos)
            return HttpRefusal{400};
        const auto colon = line.find(':');
        // A folded continuation line either lacks a colon or has a name starting with whitespace,
        // which is no token, so both are refused.
        if (colon == std::string_view::npos) return HttpRefusal{400};
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = line.substr(colon + 1);
        if (!is_token(name) || !field_value(value)) return HttpRefusal{400};
        // The name matches Range in any case; the value loses its surrounding spaces and tabs.
        if (equals_ignoring_case(name, "range")) {
            if (request.range) return HttpRefusal{400};
            request.range = std::string(trim_ows(value));
        }
    }
    return request;
}

}  // namespace tarvo
