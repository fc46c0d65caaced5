// A small X client for the capture tests: windows of a given size painted
// with known colours, and the window-manager properties of a minimised window.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tarvo::test {

struct Rgb {
    uint8_t r, g, b;
};

class XPainter {
public:
    XPainter() {
        const char* name = std::getenv("DISPLAY");
        if (name && *name) d_ = XOpenDisplay(name);
    }
    ~XPainter() {
        if (d_) XCloseDisplay(d_);
    }
    XPainter(const XPainter&) = delete;
    XPainter& operator=(const XPainter&) = delete;

    bool ok() const { return d_ != nullptr; }
    Display* display() const { return d_; }

    // A mapped top-level window that no window manager moves.
    Window create_window(int x, int y, int w, int h) {
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = 0;
        Window root = DefaultRootWindow(d_);
        Window win = XCreateWindow(d_, root, x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
        XSelectInput(d_, win, StructureNotifyMask);
        XMapRaised(d_, win);
        XEvent event;
        do XWindowEvent(d_, win, StructureNotifyMask, &event);
        while (event.type != MapNotify);
        XSync(d_, False);
        return win;
    }

    void fill(Window win, int x, int y, int w, int h, Rgb c) {
        GC gc = XCreateGC(d_, win, 0, nullptr);
        XSetForeground(d_, gc, (unsigned long)c.r << 16 | (unsigned long)c.g << 8 | c.b);
        XFillRectangle(d_, win, gc, x, y, unsigned(w), unsigned(h));
        XFreeGC(d_, gc);
        XSync(d_, False);
    }

    // Four quadrants: top-left, top-right, bottom-left, bottom-right.
    void quadrants(Window win, int w, int h, const Rgb (&c)[4]) {
        fill(win, 0, 0, w / 2, h / 2, c[0]);
        fill(win, w / 2, 0, w - w / 2, h / 2, c[1]);
        fill(win, 0, h / 2, w / 2, h - h / 2, c[2]);
        fill(win, w / 2, h / 2, w - w / 2, h - h / 2, c[3]);
    }

    void resize(Window win, int w, int h) {
        XResizeWindow(d_, win, unsigned(w), unsigned(h));
        XSync(d_, False);
    }

    void unmap(Window win) {
        XUnmapWindow(d_, win);
        XSync(d_, False);
    }
    void map(Window win) {
        XMapRaised(d_, win);
        XSync(d_, False);
    }

    void destroy(Window win) {
        XDestroyWindow(d_, win);
        XSync(d_, False);
    }

    // What a window manager writes on a window it iconifies or hides.
    void set_wm_state(Window win, long state) {
        Atom wm_state = XInternAtom(d_, "WM_STATE", False);
        long data[2] = {state, 0};
        XChangeProperty(d_, win, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(data), 2);
        XSync(d_, False);
    }
    void set_net_wm_hidden(Window win) {
        Atom net_state = XInternAtom(d_, "_NET_WM_STATE", False);
        Atom atoms[2] = {XInternAtom(d_, "_NET_WM_STATE_ABOVE", False), XInternAtom(d_, "_NET_WM_STATE_HIDDEN", False)};
        XChangeProperty(d_, win, net_state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(atoms), 2);
        XSync(d_, False);
    }

private:
    Display* d_ = nullptr;
};

// BGRA pixel of a captured frame.
inline Rgb pixel_at(const uint8_t* bgra, uint32_t stride, uint32_t x, uint32_t y) {
    const uint8_t* p = bgra + size_t(y) * stride + size_t(x) * 4;
    return Rgb{p[2], p[1], p[0]};
}

// Y, U, V of a full-range RGB colour in BT.709 limited range.
struct Yuv {
    double y, u, v;
};
inline Yuv bt709_limited(Rgb c) {
    double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return Yuv{16 + 219 * luma, 128 + 224 * (b - luma) / 1.8556, 128 + 224 * (r - luma) / 1.5748};
}

inline bool has_display() {
    const char* name = std::getenv("DISPLAY");
    return name && *name;
}

}  // namespace tarvo::test
