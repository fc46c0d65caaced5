/*
 * Maps setting names to function keys and back, with F9 as the default both ways.
 */
#include "host/hotkey.h"

namespace tarvo {

platform::FunctionKey hotkey_code(std::string_view name) {
    if (name == "F8") return platform::FunctionKey::F8;
    if (name == "F10") return platform::FunctionKey::F10;
    if (name == "F11") return platform::FunctionKey::F11;
    return platform::FunctionKey::F9;
}

std::string_view hotkey_name(platform::FunctionKey key) {
    switch (key) {
        case platform::FunctionKey::F8: return "F8";
        case platform::FunctionKey::F10: return "F10";
        case platform::FunctionKey::F11: return "F11";
        // F9 shares the final return, which also answers any value outside the four.
        case platform::FunctionKey::F9: break;
    }
    return "F9";
}

}  // namespace tarvo
