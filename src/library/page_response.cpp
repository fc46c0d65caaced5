/*
 * Builds a plain answer whose headers are always content-type, then cache-control set to no-store.
 */
#include "library/page_response.h"

namespace tarvo {

PageResponse text_response(uint16_t status, std::string content_type, std::string body) {
    PageResponse r;
    r.status = status;
    r.headers = {{"content-type", std::move(content_type)}, {"cache-control", "no-store"}};
    r.body = std::move(body);
    return r;
}

}  // namespace tarvo
