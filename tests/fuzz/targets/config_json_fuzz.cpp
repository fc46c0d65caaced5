// config.json as the program reads it: every text either gives settings that
// write back and read again to the same settings, or nothing.
#include "core/config.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto config = parse_config(fuzz::as_text(data, size));
    if (!config) return 0;
    auto text = config_file_text(*config);
    fuzz::check(text.has_value(), "settings read from a file cannot be written");
    auto again = parse_config(*text);
    fuzz::check(again.has_value(), "written settings do not read back");
    fuzz::check(*again == *config, "written settings read back different");
    return 0;
}
