// studio.json (the image layers) read by the layer store from its folder, and
// the page's layer lists stored through it: the store only ever hands out
// layers whose file is a plain name of an existing overlay, at most the
// allowed number, and what it wrote reads back.
#include "base/json_input.h"
#include "studio/layers.h"
#include "fuzz_support.h"

using namespace tarvo;
namespace fs = std::filesystem;

namespace {

void check_layers(const std::vector<Layer>& layers, const fs::path& overlays) {
    fuzz::check(layers.size() <= kMaxLayers, "more layers than allowed");
    for (const Layer& l : layers) {
        fuzz::check(safe_layer_name(l.file), "a layer with an unsafe file name");
        fuzz::check(fs::is_regular_file(overlays / l.file), "a layer without its image");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path data_dir = fuzz::scratch() / "studio-data";
    static const fs::path overlays = [] {
        const fs::path dir = fuzz::scratch() / "overlays";
        fs::create_directories(dir);
        fs::create_directories(data_dir);
        return dir;
    }();
    // Storing a list removes the images it no longer uses: put them back.
    for (const char* name : {"logo.png", "cadre-2.webp", "a", "fond.jpg"}) {
        if (!fs::exists(overlays / name)) fuzz::write_file(overlays / name, "image");
    }
    const std::string_view text = fuzz::as_text(data, size);
    fuzz::write_file(data_dir / "studio.json", text);
    LayerStore from_file([] { return data_dir; }, [] { return overlays; });
    check_layers(from_file.get().second, overlays);

    auto value = read_json(text);
    if (!value) return 0;
    auto layers = layers_from_value(*value);
    if (!layers) return 0;
    fs::remove(data_dir / "studio.json");
    LayerStore page([] { return data_dir; }, [] { return overlays; });
    page.set(*layers);
    const auto stored = page.get().second;
    check_layers(stored, overlays);
    (void)layers_to_value(stored).dump();
    LayerStore again([] { return data_dir; }, [] { return overlays; });
    fuzz::check(again.get().second == stored, "stored layers read back different");
    return 0;
}
