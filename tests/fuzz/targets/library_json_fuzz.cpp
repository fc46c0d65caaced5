// library.json: a readable list writes back and reads to the same entries.
#include "library/library_json.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto entries = parse_library(fuzz::as_text(data, size));
    if (!entries) return 0;
    auto text = library_text(*entries);
    fuzz::check(text.has_value(), "a library read from a file cannot be written");
    auto again = parse_library(*text);
    fuzz::check(again.has_value(), "a written library does not read back");
    fuzz::check(*again == *entries, "a written library reads back different");
    return 0;
}
