// The two versions that the save helper writes in turn, shared by the helper
// and the test that kills it: after a kill each file must be one of them.
#pragma once

#include <string>
#include <vector>

#include "core/config.h"
#include "library/entry.h"
#include "studio/layers.h"
#include "studio/scene.h"

namespace tarvo::test {

inline Config config_version(int v) {
    Config c = default_config();
    c.name = v == 0 ? "Alice" : std::string(20'000, 'b');  // several pages: a write takes a while
    c.fps = v == 0 ? 60 : 30;
    return c;
}

inline std::vector<Entry> library_version(int v) {
    std::vector<Entry> entries;
    const int n = v == 0 ? 3 : 400;
    for (int i = 0; i < n; ++i) {
        entries.push_back({"/clips/" + std::to_string(v) + "-" + std::to_string(i) + ".mp4", "Clip " + std::to_string(i),
                           i % 2 ? "kill" : "hotkey", 0, "", "Skarnel"});
    }
    return entries;
}

// As the store keeps it (sanitised).
inline Scene scene_version(int v) {
    Scene s = scene_default();
    s.scene = v == 0 ? "game" : "desk";
    s.title = v == 0 ? "Avant" : "Après la pause";
    s.chat = v == 0;
    return sanitize_scene(s);
}

// Both name both images (the store deletes images that no layer names), as
// the store keeps them (clamped).
inline std::vector<Layer> layers_version(int v) {
    std::vector<Layer> layers;
    if (v == 0) layers = {{"logo.png", 0.1f, 0.1f, 0.2f, 1.0f, true}, {"cadre.png", 0.0f, 0.0f, 0.5f, 1.0f, false}};
    else layers = {{"cadre.png", 0.2f, 0.3f, 0.4f, 0.5f, true}, {"logo.png", 0.5f, 0.5f, 0.3f, 0.5f, false}};
    for (auto& l : layers) l = clamp_layer(l);
    return layers;
}

}  // namespace tarvo::test
