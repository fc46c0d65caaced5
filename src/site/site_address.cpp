#include "site/site_address.h"

namespace tarvo {

std::optional<std::string> is_https_url(const std::optional<std::string>& text) {
    if (text && text->size() >= 8 && text->compare(0, 8, "https://") == 0) return text;
    return std::nullopt;
}

std::string browser_address(const std::optional<std::string>& site_given) {
    if (auto url = is_https_url(site_given)) return *url;
    return kSiteHomeUrl;
}

}  // namespace tarvo
