/*
 * Reads and writes the layer list and manages the imported image files. Strict readers turn
 * studio.json or the page's JSON into Layer values, and float_text makes each number read back
 * exactly. The import helpers turn an upload into a checked, uniquely named file. LayerStore loads
 * studio.json lazily under its mutex, bumps a counter on each real change, rewrites the file, then
 * deletes overlay files no layer names, pruning only after the lock is released.
 */
#include "studio/layers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>

#include <glib.h>

#include "base/base64.h"
#include "base/json_write.h"
#include "base/utf8_text.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "studio/overlays.h"
#include "studio/strict_json.h"

namespace tarvo {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t kStemChars = 40;
// Index i here is case i of read_field and position i in the array form of a layer.
const char* const kKeys[6] = {"file", "x", "y", "w", "opacity", "on"};

bool read_number(const json& v, float& out) {
    if (!v.is_number()) return false;
    const double d = v.get<double>();
    // A value beyond single precision would be written back as no number at all.
    if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) return false;
    out = static_cast<float>(d);
    return true;
}

bool read_field(Layer& layer, int index, const json& v) {
    switch (index) {
        case 0:
            if (!v.is_string()) return false;
            layer.file = v.get<std::string>();
            return true;
        case 1: return read_number(v, layer.x);
        case 2: return read_number(v, layer.y);
        case 3: return read_number(v, layer.w);
        case 4: return read_number(v, layer.opacity);
        default:
            if (!v.is_boolean()) return false;
            layer.on = v.get<bool>();
            return true;
    }
}

std::optional<Layer> read_layer(const json& v) {
    Layer layer;
    if (v.is_object()) {
        // Missing keys keep the Layer defaults; keys outside kKeys are not looked at here.
        for (int i = 0; i < 6; ++i) {
            auto it = v.find(kKeys[i]);
            if (it != v.end() && !read_field(layer, i, *it)) return std::nullopt;
        }
        return layer;
    }
    if (v.is_array()) {
        // A short array fills fields in order and leaves the rest at their defaults: ["a.png",
        // 0.5] sets only file and x.
        if (v.size() > 6) return std::nullopt;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (!read_field(layer, static_cast<int>(i), v[i])) return std::nullopt;
        }
        return layer;
    }
    return std::nullopt;
}

// The shortest decimal text that reads back as the same float, always with
// a fraction or an exponent (1.0, not 1).
std::string float_text(float f) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, ec == std::errc() ? end : buf);
    // to_chars gives "1" for 1.0f, so ".0" is added to mark a fraction; 0.1f stays "0.1".
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Letters (and letter-like numbers) or digits.
bool stem_character(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_UPPERCASE_LETTER:
        case G_UNICODE_LOWERCASE_LETTER:
        case G_UNICODE_TITLECASE_LETTER:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_OTHER_LETTER:
        case G_UNICODE_DECIMAL_NUMBER:
        case G_UNICODE_LETTER_NUMBER:
        case G_UNICODE_OTHER_NUMBER:
            return true;
        default:
            return c == '-' || c == '_';
    }
}

}  // namespace

std::optional<std::vector<Layer>> layers_from_value(const json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<Layer> out;
    out.reserve(value.size());
    for (const json& element : value) {
        auto layer = read_layer(element);
        // One bad element rejects the whole list.
        if (!layer) return std::nullopt;
        out.push_back(std::move(*layer));
    }
    return out;
}

std::optional<std::vector<Layer>> parse_layers_json(std::string_view text) {
    auto value = parse_strict_json(text);
    if (!value) return std::nullopt;
    return layers_from_value(*value);
}

json layers_to_value(const std::vector<Layer>& layers) {
    // Each number as the decimal that names its float, so the page sends back
    // exactly the stored value.
    // (from_chars: the program runs under the user's locale, whose decimal
    // separator may be a comma.)
    auto number = [](float f) {
        const std::string text = float_text(f);
        double d = f;
        // If parsing fails, d keeps the float's own value; otherwise 0.1f is sent as 0.1, not
        // 0.10000000149011612.
        std::from_chars(text.data(), text.data() + text.size(), d);
        return json(d);
    };
    json out = json::array();
    for (const Layer& l : layers) {
        out.push_back(json{{"file", l.file},
                           {"x", number(l.x)},
                           {"y", number(l.y)},
                           {"w", number(l.w)},
                           {"opacity", number(l.opacity)},
                           {"on", l.on}});
    }
    return out;
}

std::string layers_file_text(const std::vector<Layer>& layers) {
    // An empty list is written on one line; any other list gets one key per line with two-space
    // indents.
    if (layers.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const Layer& l = layers[i];
        out += "  {\n    \"file\": ";
        append_json_string(out, valid_utf8(l.file));
        out += ",\n    \"x\": " + float_text(l.x);
        out += ",\n    \"y\": " + float_text(l.y);
        out += ",\n    \"w\": " + float_text(l.w);
        out += ",\n    \"opacity\": " + float_text(l.opacity);
        out += ",\n    \"on\": ";
        out += l.on ? "true" : "false";
        out += i + 1 < layers.size() ? "\n  },\n" : "\n  }\n";
    }
    out += "]";
    return out;
}

std::optional<std::string> data_url_bytes(std::string_view data) {
    const auto comma = data.find(',');
    // Only the first comma splits: "data:image/png;base64,xyz" decodes "xyz"; a failed decode
    // gives nothing.
    return base64_decode(comma == std::string_view::npos ? data : data.substr(comma + 1));
}

bool safe_layer_name(std::string_view file) {
    // Any ".." is refused, even inside a name such as "a..b.png".
    if (file.empty() || file == "." || file.find("..") != std::string_view::npos) return false;
    for (char ch : file) {
        const auto c = static_cast<unsigned char>(ch);
        // Both separators are refused, so a name can never reach a subfolder or a parent folder.
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

Layer clamp_layer(Layer l) {
    // w is clamped first because x's lower bound depends on it. With w 0.5, x stays in
    // -0.48..0.98, so at least 0.02 of the width remains on screen.
    l.w = std::clamp(l.w, 0.02f, 1.0f);
    l.x = std::clamp(l.x, 0.02f - l.w, 0.98f);
    l.y = std::clamp(l.y, -0.5f, 0.98f);
    l.opacity = std::clamp(l.opacity, 0.05f, 1.0f);
    return l;
}

std::optional<std::string> import_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    // Without a dot the whole name is the extension, so a file called "png" passes.
    const std::string ext = lower_utf8(dot == std::string_view::npos ? name : name.substr(dot + 1));
    if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp" || ext == "gif") return ext;
    return std::nullopt;
}

std::string import_stem(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string base = valid_utf8(dot == std::string_view::npos ? name : name.substr(0, dot));
    std::string stem;
    std::size_t kept = 0;
    // Counts characters, not bytes; "Mon logo!.png" gives "Monlogo".
    for (const char* p = base.c_str(); *p && kept < kStemChars; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (!stem_character(c)) continue;
        stem.append(p, g_utf8_next_char(p) - p);
        ++kept;
    }
    return stem.empty() ? "image" : stem;
}

LayerStore::LayerStore(Folder data, Folder overlays, std::function<void(std::string_view)> log)
    : data_(std::move(data)), overlays_(std::move(overlays)), log_(std::move(log)) {}

bool LayerStore::usable_file(const std::string& file) const {
    if (!safe_layer_name(file)) return false;
    std::error_code ec;
    return fs::is_regular_file(overlays_() / file, ec);
}

void LayerStore::load_locked() {
    if (layers_) return;
    std::vector<Layer> loaded;
    const fs::path path = data_() / "studio.json";
    std::error_code ec;
    const bool present = fs::exists(path, ec);
    // A missing file counts as a known empty list. A file that exists but cannot be read or parsed
    // leaves the list unknown, so pruning will not delete images that file may still name.
    list_known_ = !present;
    if (present) {
        if (auto text = platform::read_whole_file(path)) {
            if (auto read = parse_layers_json(*text)) {
                loaded = std::move(*read);
                list_known_ = true;
            }
        }
    }
    // The name rule applies here too: a file edited by hand never makes the
    // renderer open anything outside the overlays folder.
    std::erase_if(loaded, [&](const Layer& l) { return !usable_file(l.file); });
    layers_ = std::move(loaded);
    // The counter starts at 1 once the list is loaded and rises only on real changes.
    counter_ = 1;
}

std::pair<uint64_t, std::vector<Layer>> LayerStore::get() {
    std::lock_guard lock(mutex_);
    load_locked();
    // Returns a copy with its counter; a caller can compare counters to tell whether the list
    // changed.
    return {counter_, *layers_};
}

void LayerStore::set(const std::vector<Layer>& given) {
    std::vector<Layer> next;
    // Filtering and clamping run before the lock is taken, since usable_file touches the disk.
    for (const Layer& l : given) {
        if (!usable_file(l.file)) continue;
        next.push_back(clamp_layer(l));
    }
    bool prune_ok = false;
    {
        std::lock_guard lock(mutex_);
        load_locked();
        // Uses Layer's defaulted equality, so setting an equal list neither bumps the counter nor
        // rewrites the file, unless a write is pending.
        const bool changed = next != *layers_;
        if (changed) {
            layers_ = std::move(next);
            ++counter_;
        }
        // After a failed write (a full disk) the same list is written again.
        if (changed || file_behind_) {
            const fs::path dir = data_();
            file_behind_ =
                !platform::replace_file(dir / "studio.json", dir / "studio.json.tmp", layers_file_text(*layers_)).ok();
        }
        prune_ok = list_known_;
    }
    // prune runs outside the lock because it calls get, which takes mutex_ again; the
    // non-recursive std::mutex would deadlock.
    if (prune_ok) prune();
}

void LayerStore::prune() {
    const auto [counter, layers] = get();
    const fs::path dir = overlays_();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    // Paths are collected first and deleted after the listing ends, so removing entries does not
    // disturb the iteration.
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;  // a listing that breaks off deletes nothing
        const std::string name = valid_utf8(it->path().filename().string());
        const bool named = std::any_of(layers.begin(), layers.end(), [&](const Layer& l) { return l.file == name; });
        if (!named) doomed.push_back(it->path());
    }
    for (const auto& p : doomed) {
        std::error_code rm;
        // Directories stay. symlink_status makes a link count as itself, so a link to a directory
        // is removed as a link and its target is left.
        if (!fs::is_directory(fs::symlink_status(p, rm))) fs::remove(p, rm);
    }
}

LayerImport LayerStore::add_image(std::string_view name, std::string_view data) {
    // The checks run in this order: layer count, extension, decodable data, then size, each with
    // its own message.
    if (get().second.size() >= kMaxLayers) return {{}, std::to_string(kMaxLayers) + " images au maximum."};
    auto ext = import_extension(name);
    if (!ext) return {{}, "Choisis une image PNG, JPG, WEBP ou GIF."};
    auto bytes = data_url_bytes(data);
    if (!bytes) return {{}, "Image illisible."};
    if (bytes->size() > kMaxLayerImageBytes) return {{}, "Image trop lourde (10 Mo maximum)."};

    const std::string stem = import_stem(name);
    const fs::path dir = overlays_();
    std::string file = stem + "." + *ext;
    std::error_code ec;
    // Taken names get a number: logo.png, then logo-2.png, logo-3.png; symlink_status counts a
    // dangling link as taken.
    for (uint64_t n = 2; fs::exists(fs::symlink_status(dir / file, ec)); ++n) {
        file = stem + "-" + std::to_string(n) + "." + *ext;
    }
    {
        std::ofstream out(dir / file, std::ios::binary | std::ios::trunc);
        if (out) out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        if (out) out.flush();
        if (!out) {
            // errno is read before close and remove, which may change it.
            const int code = errno;
            out.close();
            fs::remove(dir / file, ec);
            return {{}, "Enregistrement impossible (" + std::system_category().message(code) + ")"};
        }
    }
    auto list = get().second;
    // The new layer uses the same placement as Layer's defaults, and set still checks its file and
    // clamps it.
    list.push_back(Layer{file, 0.02f, 0.03f, 0.18f, 1.0f, true});
    set(list);
    if (log_) log_("Studio : image ajoutée (" + file + ")");
    return {file, {}};
}

LayerStore& layer_store() {
    // The folders are fetched through the lambdas on each use, not fixed when the store is built.
    static LayerStore store([] { return data_dir(); }, [] { return overlays_dir(); },
                            [](std::string_view line) { write_log(line); });
    return store;
}

std::pair<uint64_t, std::vector<Layer>> get_layers() { return layer_store().get(); }
void set_layers(const std::vector<Layer>& layers) { layer_store().set(layers); }
LayerImport add_layer_image(std::string_view name, std::string_view data) { return layer_store().add_image(name, data); }

}  // namespace tarvo
