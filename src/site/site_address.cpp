/*
 * Decides which addresses may be opened in the browser. is_https_url accepts only a lower-case
 * https prefix, and local_site_origin extracts a loopback http origin from the API base.
 * browser_address combines the two and falls back to the home page.
 */
#include "site/site_address.h"

#include "site/api_client.h"

namespace tarvo {

std::optional<std::string> is_https_url(const std::optional<std::string>& text) {
    if (text && text->size() >= 8 && text->compare(0, 8, "https://") == 0) return text;
    return std::nullopt;
}

std::optional<std::string> local_site_origin(std::string_view api_base) {
    for (std::string_view host : {"http://127.0.0.1", "http://localhost"}) {
        if (api_base.substr(0, host.size()) != host) continue;
        std::string_view rest = api_base.substr(host.size());
        size_t end = 0;
        if (!rest.empty() && rest[0] == ':') {
            end = 1;
            while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
            if (end == 1) return std::nullopt;
        }
        if (end < rest.size() && rest[end] != '/') return std::nullopt;
        return std::string(api_base.substr(0, host.size() + end));
    }
    return std::nullopt;
}

std::string browser_address(const std::optional<std::string>& site_given) {
    if (auto url = is_https_url(site_given)) return *url;
    // A site on this machine over plain http (a local test site): its own pages only.
    if (site_given) {
        if (auto origin = local_site_origin(api_base_url())) {
            const std::string_view given = *site_given;
            if (given.substr(0, origin->size()) == *origin &&
                (given.size() == origin->size() || given[origin->size()] == '/'))
                return *site_given;
        }
    }
    return kSiteHomeUrl;
}

}  // namespace tarvo
