// The live scene as the engine and the game watcher read it while scenes
// cannot be edited yet: the default scene, the game picture with its kill
// feed shown.
#pragma once

#include <string>

namespace tarvo {

// The scene kind on air: "game", "desk", "soon" or "pause".
inline std::string live_scene_kind() { return "game"; }

// Whether the kill feed is shown on the scene.
inline bool live_feed_on() { return true; }

}  // namespace tarvo
