// The clip hot key's name in the settings and the key it stands for.
#pragma once

#include <string_view>

#include "platform/global_hotkey.h"

namespace tarvo {

// "F8", "F10" and "F11" give their key; any other text ("F9", "", "F12",
// "f8") gives F9. Exact and case-sensitive.
platform::FunctionKey hotkey_code(std::string_view name);

// The setting's name of a key: "F8" … "F11".
std::string_view hotkey_name(platform::FunctionKey key);

}  // namespace tarvo
