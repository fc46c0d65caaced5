/*
 * Maps a stream phase to the stream item's label, and a clicked menu id back to the setting or
 * hot-key item it stands for, by a linear search in the order given.
 */
#include "host/tray_items.h"

namespace tarvo {

std::string_view stream_item_text(std::string_view phase) {
    if (phase == "starting") return "Stream : connexion… (cliquer pour annuler)";
    if (phase == "live") return "Arrêter le stream";
    return "Activer le stream";
}

std::optional<SettingItem> find_setting_item(std::span<const SettingItem> items, std::string_view id) {
    for (const auto& item : items) {
        if (item.id == id) return item;
    }
    return std::nullopt;
}

std::optional<int> find_hotkey_item(std::span<const std::string> hotkey_item_ids, std::string_view id) {
    // Only the first four ids are searched (F8 to F11), so ids past the fourth never match.
    for (size_t i = 0; i < hotkey_item_ids.size() && i < 4; ++i) {
        if (hotkey_item_ids[i] == id) return static_cast<int>(i);
    }
    return std::nullopt;
}

}  // namespace tarvo
