// An answer of the page server, handed to the web view's scheme responder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

struct PageResponse {
    uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in sending order, names in lower case
    std::string body;                                          // bytes

    // The value of the first header of that name, or nullptr.
    const std::string* header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return &v;
        return nullptr;
    }
};

// status, "content-type" = content_type, "cache-control" = "no-store", body.
PageResponse text_response(uint16_t status, std::string content_type, std::string body);

}  // namespace tarvo
