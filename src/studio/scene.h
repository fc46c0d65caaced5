// The live scene's settings: which scene is on air, its look, the webcam and
// the widgets shown. One current Scene for the process, behind a lock of its
// own, loaded from scene.json on first use and changed only by set_scene.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvo {

struct Scene {
    std::string scene = "game";  // "game", "desk", "soon", "pause"
    std::string theme = "skarnel";  // "sobre", "skarnel"
    std::string size = "m";  // "s", "m", "l"
    bool cam_on = false;
    std::string cam;       // the webcam's device link
    std::string cam_name;  // only the page shows it
    bool cam_flip = false;
    bool cam_mirror = false;
    bool chat = true;
    bool hub_tarvo = false;
    bool hub_yt = false;
    bool hub_ig = false;
    bool alerts = true;
    bool feed = true;
    std::string title;
    int64_t soon_until = 0;  // UNIX seconds; 0 = no countdown

    bool operator==(const Scene&) const = default;
};

Scene scene_default();

// Known values only (kind, theme, size), a title without control characters
// and of at most 40 characters, a display name of at most 80, no negative
// countdown end.
Scene sanitize_scene(Scene scene);

// The strict readers of scene.json and of the page's value: an object with
// the known keys (others skipped, none twice) or an array of the fields in
// order; exact JSON types; missing keys take their defaults. Nothing on any
// error.
std::optional<Scene> parse_scene_json(std::string_view text);
std::optional<Scene> scene_from_value(const nlohmann::json& value);

nlohmann::json scene_to_value(const Scene& scene);

// scene.json's exact text: one member a line, two-space indent, no final
// line break.
std::string scene_file_text(const Scene& scene);

// A Scene store over the scene.json of a folder (asked afresh for every load
// and write).
class SceneStore {
public:
    using Folder = std::function<std::filesystem::path()>;
    explicit SceneStore(Folder folder);

    Scene get();
    // Stores the sanitised scene and writes the file, only when it changed.
    void set(Scene scene);
    bool kill_feed_wanted();

private:
    void load_locked();

    Folder folder_;
    std::mutex mutex_;
    std::optional<Scene> current_;
    bool file_behind_ = false;  // the last write failed: scene.json is older than current_
};

// The process's store, over the data folder.
SceneStore& scene_store();
Scene get_scene();
void set_scene(Scene scene);
// True when the kill feed is on and the scene on air is "game".
bool kill_feed_wanted();

}  // namespace tarvo
