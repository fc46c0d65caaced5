// The Show socket's request line: what it accepts is exactly what the second
// instance writes.
#include "app/show_listener.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line = fuzz::as_text(data, size);
    auto request = parse_show_request(line);
    if (!request) return 0;
    const auto written = show_request_line(request->token.empty() ? std::nullopt : std::optional(request->token));
    fuzz::check(written == line, "an accepted request line the sender would not write");
    return 0;
}
