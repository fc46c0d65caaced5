// The streamer's image layers over the live scene: the ordered list with its
// change counter, studio.json that keeps it, and the overlays folder that
// holds the imported image files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo {

struct Layer {
    std::string file;  // bare name inside the overlays folder
    float x = 0.02f;   // left edge, fraction of the output width
    float y = 0.03f;   // top edge, fraction of the output height
    float w = 0.18f;   // width, fraction of the output width
    float opacity = 1.0f;
    bool on = true;

    bool operator==(const Layer&) const = default;
};

inline constexpr std::size_t kMaxLayers = 8;
inline constexpr std::size_t kMaxLayerImageBytes = 10'485'760;

// The strict readers of studio.json and of the page's "layers": an array of
// objects (known keys, none twice) or arrays (at most six values in field
// order); exact types, numbers as single precision. Nothing on any error.
std::optional<std::vector<Layer>> parse_layers_json(std::string_view text);
std::optional<std::vector<Layer>> layers_from_value(const nlohmann::json& value);

nlohmann::json layers_to_value(const std::vector<Layer>& layers);

// studio.json's exact text.
std::string layers_file_text(const std::vector<Layer>& layers);

// True when a layer's file name may be looked up in the overlays folder: no
// slash or backslash, no "..", no control character, not empty.
bool safe_layer_name(std::string_view file);

// The bytes of an image the page sends: a data URL's base64 part (the text
// after its first comma), or the whole text as base64 without one.
std::optional<std::string> data_url_bytes(std::string_view data);

// The layer limits: w 0.02..1, x (0.02 - w)..0.98, y -0.5..0.98, opacity 0.05..1.
Layer clamp_layer(Layer layer);

// The import's extension (after the last ".", or the whole name), lower-cased;
// nothing unless png, jpg, jpeg, webp or gif.
std::optional<std::string> import_extension(std::string_view name);
// The import's stem: letters, digits, "-" and "_" of the name before its last
// ".", at most 40 characters; "image" when none is left.
std::string import_stem(std::string_view name);

// An import's outcome: the new file's name, or the French message that
// refuses it.
struct LayerImport {
    std::string file;
    std::string error;
    bool ok() const { return error.empty(); }
};

class LayerStore {
public:
    using Folder = std::function<std::filesystem::path()>;
    // data: the folder of studio.json; overlays: the images' folder.
    LayerStore(Folder data, Folder overlays, std::function<void(std::string_view)> log = {});

    std::pair<uint64_t, std::vector<Layer>> get();
    void set(const std::vector<Layer>& layers);
    LayerImport add_image(std::string_view name, std::string_view data);

private:
    void load_locked();
    bool usable_file(const std::string& file) const;
    void prune();

    Folder data_;
    Folder overlays_;
    std::function<void(std::string_view)> log_;
    std::mutex mutex_;
    std::optional<std::vector<Layer>> layers_;
    uint64_t counter_ = 0;
    // Pruning deletes files; it only runs once a list was read or set.
    bool list_known_ = false;
    bool file_behind_ = false;  // the last write failed: studio.json is older than layers_
};

LayerStore& layer_store();
std::pair<uint64_t, std::vector<Layer>> get_layers();
void set_layers(const std::vector<Layer>& layers);
LayerImport add_layer_image(std::string_view name, std::string_view data);

}  // namespace tarvo
