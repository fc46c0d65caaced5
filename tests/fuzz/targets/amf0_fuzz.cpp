// The AMF0 decoder over a server's command payload, and the lookups the
// publisher makes in what it decoded.
#include "live/amf0.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> payload(data, size);
    auto values = amf_decode_all(payload);
    for (const auto& v : values) {
        (void)amf_object_get(v, "description");
        (void)amf_object_get(v, "code");
        if (auto* s = v.string()) fuzz::check(s->size() <= kAmfMaxString, "a string longer than AMF0 allows");
    }
    size_t pos = 0;
    while (pos < size) {
        const size_t before = pos;
        if (!amf_decode_value(payload, pos)) break;
        fuzz::check(pos > before && pos <= size, "the decoder did not move forward inside the payload");
    }
    return 0;
}
