// scene.json and the page's scene values: a readable scene writes back and
// reads again to itself once made sane.
#include "base/json_input.h"
#include "studio/scene.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (auto scene = parse_scene_json(text)) {
        const Scene sane = sanitize_scene(*scene);
        auto again = parse_scene_json(scene_file_text(sane));
        fuzz::check(again.has_value(), "a written scene does not read back");
        fuzz::check(sanitize_scene(*again) == sane, "a written scene reads back different");
        (void)scene_to_value(sane).dump();
    }
    if (auto value = read_json(text)) {
        if (auto scene = scene_from_value(*value)) (void)scene_file_text(sanitize_scene(*scene));
    }
    return 0;
}
