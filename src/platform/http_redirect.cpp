// Which redirects the HTTP transport follows: plain text rules on absolute
// addresses, apart from the transport itself.
#include <cctype>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace tarvo::platform {

namespace {

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The scheme, host and port of an absolute http(s) address; nothing for
// another scheme or an address without a host.
std::optional<Origin> origin_of(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    Origin o;
    o.scheme = lower(url.substr(0, sep));
    if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    o.host = lower(host);
    // A trailing dot names the same host.
    if (o.host.size() > 1 && o.host.back() == '.') o.host.pop_back();
    o.port = port.empty() ? (o.scheme == "https" ? "443" : "80") : std::string(port);
    while (o.port.size() > 1 && o.port.front() == '0') o.port.erase(0, 1);
    return o;
}

}  // namespace

bool redirect_allowed(std::string_view from_url, std::string_view to_url) {
    const auto from = origin_of(from_url);
    const auto to = origin_of(to_url);
    if (!from || !to) return false;
    if (from->scheme == "https" && to->scheme != "https") return false;
    return from->host == to->host && from->port == to->port;
}

}  // namespace tarvo::platform
