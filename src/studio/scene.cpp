/*
 * Reads, validates, sanitises and writes the live scene's settings. One table pairs each JSON key
 * with a pointer to a Scene member. The object reader, the array reader, the value writer and the
 * file writer all walk that table, so its order fixes both the array form and the file layout.
 * SceneStore caches the scene after its first load and falls back to defaults when scene.json is
 * absent or unreadable. It rewrites the file through a temporary sibling only when the sanitised
 * scene differs or the previous write failed.
 */
#include "studio/scene.h"

#include <array>
#include <cstdio>
#include <limits>
#include <variant>

#include "base/json_write.h"
#include "base/utf8_text.h"
#include "core/paths.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "studio/strict_json.h"

namespace tarvo {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t kTitleChars = 40;
constexpr std::size_t kCamNameChars = 80;

using Member = std::variant<std::string Scene::*, bool Scene::*, int64_t Scene::*>;

// One key and the member it fills. The variant alternative held decides which JSON type the key
// must carry.
struct Field {
    const char* key;
    Member member;
};

// The fields in the order of the record, of the file and of the array form.
const std::array<Field, 16> kFields = {{
    {"scene", &Scene::scene},
    {"theme", &Scene::theme},
    {"size", &Scene::size},
    {"cam_on", &Scene::cam_on},
    {"cam", &Scene::cam},
    {"cam_name", &Scene::cam_name},
    {"cam_flip", &Scene::cam_flip},
    {"cam_mirror", &Scene::cam_mirror},
    {"chat", &Scene::chat},
    {"hub_tarvo", &Scene::hub_tarvo},
    {"hub_yt", &Scene::hub_yt},
    {"hub_ig", &Scene::hub_ig},
    {"alerts", &Scene::alerts},
    {"feed", &Scene::feed},
    {"title", &Scene::title},
    {"soon_until", &Scene::soon_until},
}};

// Exact types only: no conversion, null refused everywhere.
bool assign(Scene& scene, const Field& field, const json& v) {
    // Dispatches on the member pointer's type. String members need JSON strings, bool members need
    // JSON booleans, and int64 members need JSON integers, so a float such as 1.0 is refused.
    return std::visit(
        [&](auto member) -> bool {
            using T = std::remove_reference_t<decltype(scene.*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
                if (!v.is_string()) return false;
                scene.*member = v.get<std::string>();
            } else if constexpr (std::is_same_v<T, bool>) {
                if (!v.is_boolean()) return false;
                scene.*member = v.get<bool>();
            } else {
                // An unsigned JSON number above INT64_MAX, such as 9223372036854775808, is refused
                // instead of wrapping to a negative value.
                if (v.is_number_unsigned()) {
                    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
                    scene.*member = static_cast<int64_t>(v.get<uint64_t>());
                } else if (v.is_number_integer()) {
                    scene.*member = v.get<int64_t>();
                } else {
                    return false;
                }
            }
            return true;
        },
        field.member);
}

// Drops the C0 controls, DEL and the C1 controls, then keeps 40 characters.
std::string clean_title(std::string_view title) {
    std::string out;
    std::size_t kept = 0;
    std::size_t i = 0;
    while (i < title.size() && kept < kTitleChars) {
        const auto lead = static_cast<unsigned char>(title[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::string_view ch = title.substr(i, len);
        i += len;
        uint32_t cp = lead;
        if (len == 2) cp = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3F);
        // Only two-byte sequences are decoded, which covers the C1 range. Example: the bytes C2 85
        // give 0x85 and are skipped. Skipped characters do not count toward the 40.
        if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
        out += ch;
        ++kept;
    }
    return out;
}

}  // namespace

Scene scene_default() { return Scene{}; }

Scene sanitize_scene(Scene s) {
    // Unknown values fall back to the Scene defaults: kind game, theme skarnel, size m.
    if (s.scene != "game" && s.scene != "desk" && s.scene != "soon" && s.scene != "pause") s.scene = "game";
    if (s.theme != "sobre" && s.theme != "skarnel") s.theme = "skarnel";
    if (s.size != "s" && s.size != "m" && s.size != "l") s.size = "m";
    s.title = clean_title(s.title);
    s.cam_name = std::string(utf8_prefix(s.cam_name, kCamNameChars));
    // 0 is the no-countdown value, so a negative end turns the countdown off.
    if (s.soon_until < 0) s.soon_until = 0;
    return s;
}

std::optional<Scene> scene_from_value(const json& value) {
    Scene scene = scene_default();
    if (value.is_object()) {
        for (const Field& f : kFields) {
            auto it = value.find(f.key);
            // Lookups are driven by the table, so keys outside it are never read. A known key with
            // the wrong type rejects the whole value.
            if (it != value.end() && !assign(scene, f, *it)) return std::nullopt;
        }
        return scene;
    }
    if (value.is_array()) {
        // An array may be shorter than the table, and trailing fields keep their defaults.
        // Example: ["desk", "sobre"] sets scene and theme only.
        if (value.size() > kFields.size()) return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!assign(scene, kFields[i], value[i])) return std::nullopt;
        }
        return scene;
    }
    return std::nullopt;
}

std::optional<Scene> parse_scene_json(std::string_view text) {
    auto value = parse_strict_json(text);
    if (!value) return std::nullopt;
    return scene_from_value(*value);
}

json scene_to_value(const Scene& scene) {
    json out = json::object();
    for (const Field& f : kFields) {
        // nlohmann's assignment stores a string, boolean or integer according to the member's C++
        // type.
        std::visit([&](auto member) { out[f.key] = scene.*member; }, f.member);
    }
    return out;
}

std::string scene_file_text(const Scene& scene) {
    std::string out = "{\n";
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const Field& f = kFields[i];
        out += "  ";
        append_json_string(out, f.key);
        out += ": ";
        std::visit(
            [&](auto member) {
                const auto& v = scene.*member;
                using T = std::remove_cvref_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) append_json_string(out, v);
                else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
                else out += std::to_string(v);
            },
            f.member);
        // Every member but the last gets a comma, and the closing brace gets no trailing line
        // break.
        out += i + 1 < kFields.size() ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

SceneStore::SceneStore(Folder folder) : folder_(std::move(folder)) {}

void SceneStore::load_locked() {
    // The file is loaded once; later calls use the cache even if scene.json changes on disk.
    if (current_) return;
    Scene scene = scene_default();
    if (auto text = platform::read_whole_file(folder_() / "scene.json")) {
        // A file that does not parse leaves all defaults. A parsed file is sanitised just as set
        // does, so values edited by hand are brought into range.
        if (auto read = parse_scene_json(*text)) scene = sanitize_scene(std::move(*read));
    }
    current_ = std::move(scene);
}

Scene SceneStore::get() {
    std::lock_guard lock(mutex_);
    load_locked();
    return *current_;
}

bool SceneStore::kill_feed_wanted() {
    std::lock_guard lock(mutex_);
    load_locked();
    // Answers from the store's cached scene, not from a renderer's per-frame copy.
    return current_->feed && current_->scene == "game";
}

void SceneStore::set(Scene scene) {
    // Sanitising happens before taking the lock, which keeps the locked section short. The
    // comparison below sees the sanitised form, so an input that sanitises to the stored scene
    // writes nothing.
    scene = sanitize_scene(std::move(scene));
    std::lock_guard lock(mutex_);
    load_locked();
    // After a failed write (a full disk) the same scene is written again.
    if (scene == *current_ && !file_behind_) return;
    current_ = std::move(scene);
    // A temporary sibling renamed over the file: a torn scene.json would
    // reset every scene setting at the next start.
    const fs::path dir = folder_();
    // file_behind_ becomes true when replace_file fails and false after the next successful write.
    // The in-memory scene is updated either way.
    file_behind_ = !platform::replace_file(dir / "scene.json", dir / "scene.json.tmp", scene_file_text(*current_)).ok();
}

SceneStore& scene_store() {
    // The folder lambda asks data_dir afresh on every load and write.
    static SceneStore store([] { return data_dir(); });
    return store;
}

Scene get_scene() { return scene_store().get(); }
void set_scene(Scene scene) { scene_store().set(std::move(scene)); }
bool kill_feed_wanted() { return scene_store().kill_feed_wanted(); }

}  // namespace tarvo
