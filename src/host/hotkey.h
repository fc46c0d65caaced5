// The clip hot key's name in the settings and the key it stands for.
#pragma once

#include <array>
#include <string_view>

#include "platform/global_hotkey.h"

namespace tarvo {

// The clip keys the settings accept, in the order of the tray's items.
inline constexpr std::array<std::string_view, 4> kHotkeyNames = {"F8", "F9", "F10", "F11"};

// "F8", "F10" and "F11" give their key; any other text ("F9", "", "F12",
// "f8") gives F9. Exact and case-sensitive.
platform::FunctionKey hotkey_code(std::string_view name);

// The setting's name of a key: "F8" … "F11".
std::string_view hotkey_name(platform::FunctionKey key);

}  // namespace tarvo
