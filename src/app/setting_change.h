// Changing one setting while the program runs: the page's settings sheet
// and the tray's check and hot-key items all come through here.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvo {

struct AppContext;

// Applies the value to the setting key with its side effects (tray check
// marks, the clip hot key's registration, the test banner, the autostart
// entry, the engine switch) and saves the settings, also when the key is
// unknown or the value refused. True only for "obs": the settings are saved,
// a new instance was asked to start with "--restart", and the caller ends
// the event loop. The change is made on a copy and put back under the
// settings lock; the side effects and the save run outside it, so the caller
// must not hold it. UI thread only.
bool apply_setting(AppContext& ctx, const std::string& key, const nlohmann::json& value);

// The notice when a clip key cannot be registered.
std::string hotkey_taken_text(std::string_view name);

}  // namespace tarvo
