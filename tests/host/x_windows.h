// The window tests' view of the X server (our top-level windows by title,
// what a window manager sends them), the command-line tools they run, and the
// environment WebKitGTK needs inside the test container.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/web_window.h"

// Last: the X headers define macros that clash with other headers' names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>
#include "testkit/x_close_request.h"
#undef None
#undef Bool
#undef Status

namespace tarvo::test {

// WebKitGTK's sandbox cannot start as root inside the test container; the
// program itself never sets these.
inline const bool kWebKitTestEnvironment = [] {
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    setenv("NO_AT_BRIDGE", "1", 0);  // no accessibility bus in the tests
    return true;
}();

class XServer {
public:
    XServer() : display_(XOpenDisplay(nullptr)) {}
    ~XServer() {
        if (display_) XCloseDisplay(display_);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // The process of a window, from _NET_WM_PID.
    long window_pid(Window w) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long pid = -1;
        if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == 0 &&
            data && count == 1 && format == 32)
            pid = *reinterpret_cast<long*>(data);
        if (data) XFree(data);
        return pid;
    }
    // The visible top-level windows of this process named `name`.
    std::vector<Window> windows_named(const std::string& name) {
        std::vector<Window> found;
        Window root = DefaultRootWindow(display_), parent, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display_, root, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) {
                XWindowAttributes attrs;
                char* title = nullptr;
                if (XGetWindowAttributes(display_, children[i], &attrs) && attrs.map_state == IsViewable &&
                    XFetchName(display_, children[i], &title) && title) {
                    if (name == title && window_pid(children[i]) == getpid()) found.push_back(children[i]);
                }
                if (title) XFree(title);
            }
            if (children) XFree(children);
        }
        return found;
    }
    // A window's title as the window manager shows it (_NET_WM_NAME, UTF-8).
    std::string title(Window w) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False,
                               XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count, &after, &data) == 0 &&
            data && format == 8)
            text.assign(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
        return text;
    }
    // The inner size of a window.
    std::pair<int, int> size(Window w) {
        XWindowAttributes attrs{};
        XGetWindowAttributes(display_, w, &attrs);
        return {attrs.width, attrs.height};
    }
    // Where a window's inner area lies on the screen.
    std::pair<int, int> position(Window w) {
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return {x, y};
    }
    // Moves a window, as the user dragging it does.
    void move(Window w, int x, int y) {
        XMoveWindow(display_, w, x, y);
        XFlush(display_);
    }
    // What a window manager sends when the user clicks the close button.
    void request_close(Window w) { request_window_close(display_, w); }
    // Minimising and restoring, as a window manager does them: unmap, map.
    void unmap(Window w) {
        XUnmapWindow(display_, w);
        XFlush(display_);
    }
    void map(Window w) {
        XMapWindow(display_, w);
        XFlush(display_);
    }
    explicit operator bool() const { return display_ != nullptr; }

private:
    Display* display_;
};

// True when there is an X server and the window toolkit starts on it.
inline bool window_toolkit_ready() {
    const char* display = std::getenv("DISPLAY");
    return display && *display && !init_window_toolkit();
}

// Runs a shell command; its standard output.
inline std::string run_tool(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

}  // namespace tarvo::test
