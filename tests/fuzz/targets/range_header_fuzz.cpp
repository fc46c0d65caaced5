// The Range header against a file size: a partial answer always lies inside
// the file and within the cap.
#include <fuzzer/FuzzedDataProvider.h>

#include "host/page_server.h"
#include "library/clip_serve.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint64_t file_size = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : in.ConsumeIntegralInRange<uint64_t>(0, 4096);
    const uint64_t cap = in.ConsumeBool() ? kMaxRangeBytes : in.ConsumeIntegralInRange<uint64_t>(1, UINT64_MAX);
    const std::string header = in.ConsumeRemainingBytesAsString();
    for (auto range : {std::optional<std::string_view>(header), usable_range(std::string_view(header))}) {
        Span span;
        const RangeOutcome outcome = read_range(range, file_size, cap, span);
        if (outcome != RangeOutcome::Partial) continue;
        fuzz::check(span.partial, "a partial answer not marked partial");
        fuzz::check(span.start <= span.end && span.end < file_size, "a span outside the file");
        fuzz::check(span.end - span.start < cap, "a span longer than the cap");
    }
    return 0;
}
