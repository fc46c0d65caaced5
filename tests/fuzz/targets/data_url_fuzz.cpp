// Image layers sent by the page: the file name's checks and the data URL's
// base64, whose decoding must agree with encoding. Input: the file name, a
// newline, the data URL.

#include "base/base64.h"
#include "studio/layers.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest = fuzz::as_text(data, size);
    const std::string_view name = fuzz::take_line(rest);
    const std::string_view url = rest;
    if (import_extension(name)) {
        const std::string stem = import_stem(name);
        fuzz::check(safe_layer_name(stem + ".png"), "an imported name gives an unsafe file name");
    }
    if (auto bytes = data_url_bytes(url)) {
        auto round = base64_decode(base64_encode(*bytes));
        fuzz::check(round && *round == *bytes, "base64 does not round-trip");
    }
    auto plain = base64_decode(url);
    if (plain) fuzz::check(base64_decode(base64_encode(*plain)) == plain, "base64 does not round-trip");
    return 0;
}
