// The Range header against file sizes and caps: a partial answer always lies
// inside the file and within the cap.
#include <cstdint>

#include "host/page_server.h"
#include "library/clip_serve.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view header = fuzz::as_text(data, size);
    for (uint64_t file_size : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, uint64_t{5'000'000}, UINT64_MAX}) {
        for (uint64_t cap : {uint64_t{1}, kMaxRangeBytes, UINT64_MAX}) {
            for (auto range : {std::optional<std::string_view>(header), usable_range(header)}) {
                Span span;
                if (read_range(range, file_size, cap, span) != RangeOutcome::Partial) continue;
                fuzz::check(span.partial, "a partial answer not marked partial");
                fuzz::check(span.start <= span.end && span.end < file_size, "a span outside the file");
                fuzz::check(span.end - span.start < cap, "a span longer than the cap");
            }
        }
    }
    return 0;
}
