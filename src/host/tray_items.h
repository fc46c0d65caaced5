// Small look-ups of the tray menu: the stream item's text for a stream phase,
// and which setting item or hot-key item a clicked menu id stands for.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvo {

// The stream item's text: the cancel text while "starting", the stop text
// while "live", the start text for any other phase.
std::string_view stream_item_text(std::string_view phase);

// A setting check item of the tray with the setting key it stands for
// ("auto_upload", "auto_kill", "mic", "overlay", "autostart", "obs").
struct SettingItem {
    std::string id;   // the menu item's id
    std::string key;  // the setting key
};

// The first setting item whose id is the clicked id, or nothing.
std::optional<SettingItem> find_setting_item(std::span<const SettingItem> items, std::string_view id);

// The position (0 to 3: F8, F9, F10, F11) of the hot-key item whose id is
// the clicked id, or nothing.
std::optional<int> find_hotkey_item(std::span<const std::string> hotkey_item_ids, std::string_view id);

}  // namespace tarvo
