// Global hot keys: a function key without modifiers that reaches the program
// whichever window has the focus, reported as pressed and released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/result.h"

namespace tarvo::platform {

enum class FunctionKey { F8, F9, F10, F11 };

enum class KeyState { Pressed, Released };

struct HotKeyEvent {
    uint32_t id = 0;  // the id that register_key gave
    KeyState state = KeyState::Pressed;
};

class HotKeyManager {
public:
    using Handler = std::function<void(const HotKeyEvent&)>;

    // A manager on the desktop's display, or the reason there is none (of
    // kind NoDisplay when the display cannot be reached).
    static Result<std::unique_ptr<HotKeyManager>> create();

    virtual ~HotKeyManager() = default;

    // Registers the key without modifiers (it still works with Caps Lock or
    // Num Lock on). The key's id, or why it could not be registered (of kind
    // KeyTaken when this manager or another application holds it already).
    virtual Result<uint32_t> register_key(FunctionKey key) = 0;

    // Gives the key of that id back. False when the id is not registered.
    virtual bool unregister(uint32_t id) = 0;

    // Called for each press and release of a registered key, on a thread of
    // the manager; replaces the previous handler.
    virtual void set_handler(Handler handler) = 0;
};

// The desktop's short alert sound (the bell). Does nothing without a display.
void beep();

}  // namespace tarvo::platform
