// The site's built-in addresses and the rule for addresses opened in the
// browser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// The site's home page.
inline constexpr const char* kSiteHomeUrl = "https://orvane.fr/";
// The REST API base used when $TARVO_STUDIO_API is not set.
inline constexpr const char* kSiteApiBase = "https://orvane.fr/wp-json/tarvo-skarnel/v1";

// The text itself when it begins with exactly "https://" (lower case),
// else nothing.
std::optional<std::string> is_https_url(const std::optional<std::string>& text);

// "http://127.0.0.1[:port]" or "http://localhost[:port]" when the API base
// is a plain-http site on this machine (a local test site), else nothing.
std::optional<std::string> local_site_origin(std::string_view api_base);

// The address to open for one the site gave: itself when it is https, or
// when it is a page of a local test site that is the API base's own origin;
// else the site's home page.
std::string browser_address(const std::optional<std::string>& site_given);

}  // namespace tarvo
