// The top-level windows of the desktop session, the window that has the
// user's focus, and what each window tells of itself. Without a display
// session there are no windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::platform {

// A top-level window; 0 is no window.
using WindowId = uint64_t;

// Outer edges in desktop coordinates: right and bottom are one past the last pixel.
struct WindowRect {
    int64_t left = 0;
    int64_t top = 0;
    int64_t right = 0;
    int64_t bottom = 0;
};

struct WindowEntry {
    WindowId id = 0;
    int64_t pid = 0;         // the owning process; 0 when neither the window nor the system tells
    bool visible = false;    // shown or minimised (a withdrawn window is not visible)
    bool minimised = false;  // iconified or hidden by the window manager
    // The window it says it is a transient of (dialogs, tool windows); 0 when
    // it names none. It may name a window that is no top-level window of the
    // list, such as the root window: whether that makes an owner is the
    // caller's rule.
    WindowId transient_for = 0;
    std::optional<WindowRect> rect;  // nothing when the geometry cannot be read
};

class WindowSource {
public:
    virtual ~WindowSource() = default;
    // Every top-level window in the system's enumeration order.
    virtual std::vector<WindowEntry> top_level_windows() = 0;
    // The window with the user's focus; nothing when none has it.
    virtual std::optional<WindowId> foreground_window() = 0;
    virtual std::optional<int64_t> window_pid(WindowId window) = 0;
    virtual std::optional<WindowRect> window_rect(WindowId window) = 0;
    // The window's title as the system gives it (UTF-8 when the window says
    // so); nothing when it has none or cannot be read.
    virtual std::optional<std::string> window_title(WindowId window) = 0;
    virtual bool window_exists(WindowId window) = 0;
};

// The windows of the user's display session.
WindowSource& system_windows();

}  // namespace tarvo::platform
