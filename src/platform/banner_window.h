// The banner window: a borderless card above every other window, never
// focused, never listed in the task bar, and transparent to the mouse (clicks
// reach the window underneath). It shows what its painter returns and fades
// through a window-wide alpha. Used by one thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/paint_list.h"

namespace tarvo::platform {

// A monitor's full rectangle in desktop pixels; right and bottom exclusive.
struct ScreenRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const ScreenRect&) const = default;
};

struct MonitorInfo {
    ScreenRect rect;
    bool primary = false;
};

// The monitor that holds the largest part of the focused window; the primary
// monitor (else the first) when there is no focused window or it lies on
// none. Nothing for an empty list.
std::optional<ScreenRect> pick_monitor(const std::vector<MonitorInfo>& monitors,
                                       const std::optional<ScreenRect>& focused);

class BannerWindow {
public:
    // Called while painting with the window's size.
    using Painter = std::function<PaintList(int width, int height)>;

    // A hidden window at (0, 0), 10 x 10, titled title, of the window class
    // class_name. Nothing when the desktop has no display for it.
    static std::unique_ptr<BannerWindow> create(std::string_view title, std::string_view class_name,
                                                Painter painter);

    virtual ~BannerWindow() = default;

    // The monitor of the window that has the focus, or the primary monitor
    // when no window has it. Nothing when the monitors cannot be read.
    virtual std::optional<ScreenRect> foreground_monitor() = 0;

    // The window's visible shape, as rectangles in window pixels; the window
    // is not redrawn.
    virtual void set_shape(const std::vector<PaintRect>& rects) = 0;

    // Moves and sizes the window above all others and shows it without
    // taking the focus.
    virtual void place_on_top(int x, int y, int width, int height) = 0;

    // Asks for the whole window to be painted again at the next pump.
    virtual void invalidate() = 0;

    // The window-wide alpha, 0 (invisible) to 255 (opaque).
    virtual void set_alpha(uint8_t alpha) = 0;

    virtual void hide() = 0;

    // Handles every event waiting for the window (this is where it paints);
    // never waits.
    virtual void pump() = 0;
};

}  // namespace tarvo::platform
