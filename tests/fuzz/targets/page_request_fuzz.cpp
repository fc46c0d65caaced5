// The page server's requests: target, query and percent-decoding, and the
// Range header, answered from the clips and overlays folders only. Input: the
// request target, then on a second line the Range value when there is one.

#include "host/page_server.h"
#include "host/percent_decode.h"
#include "served_files.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::set_up_served_files();
    std::string_view rest = fuzz::as_text(data, size);
    const bool with_range = rest.find('\n') != std::string_view::npos;
    const std::string_view target = fuzz::take_line(rest);
    const std::string_view range = rest;
    (void)percent_decode(target);
    const auto split = split_target(target);
    fuzz::check(!split.path.empty(), "an empty request path");
    (void)file_parameter(split.query);
    const PageResponse r = serve_page_request(target, with_range ? std::optional<std::string_view>(range) : std::nullopt);
    fuzz::check_nothing_outside(r.body);
    return 0;
}
