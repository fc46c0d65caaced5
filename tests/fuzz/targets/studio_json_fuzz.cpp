// studio.json (the image layers) and the page's layer lists.
#include "studio/layers.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    if (auto layers = parse_layers_json(text)) {
        fuzz::check(layers->size() <= kMaxLayers, "more layers than allowed");
        std::vector<Layer> clamped;
        for (const Layer& l : *layers) {
            fuzz::check(safe_layer_name(l.file), "a layer with an unsafe file name");
            clamped.push_back(clamp_layer(l));
        }
        auto again = parse_layers_json(layers_file_text(clamped));
        fuzz::check(again.has_value(), "written layers do not read back");
        (void)layers_to_value(clamped).dump();
    }
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) (void)layers_from_value(value);
    return 0;
}
