// A small X client for the window tests. Each argument makes one top-level
// window: WIDTHxHEIGHT[,flag...] with the flags
//   transient   WM_TRANSIENT_FOR the first window (an owned window)
//   unmapped    created but never shown
//   nopid       no _NET_WM_PID
//   focus       takes the keyboard focus once shown
//   title=TEXT  _NET_WM_NAME (UTF-8); WM_NAME gets the same bytes
// With --ewmh first it also plays the part of a window manager: it lists the
// windows on the root window's _NET_CLIENT_LIST (last made first) and knows
// the flags
//   unlisted    left out of the client list
//   active      the root window's _NET_ACTIVE_WINDOW
//   iconic      WM_STATE iconic, never shown (a minimised window)
//   hidden      _NET_WM_STATE_HIDDEN
// It prints "ready" and the window ids in hexadecimal once every window is
// shown, then stays until its standard input closes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    Window root = DefaultRootWindow(dpy);
    Atom net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
    Atom net_wm_state = XInternAtom(dpy, "_NET_WM_STATE", False);
    Atom net_hidden = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
    bool ewmh = argc > 1 && std::strcmp(argv[1], "--ewmh") == 0;
    std::vector<Window> windows, listed;
    Window focus = None, active = None;
    for (int i = ewmh ? 2 : 1; i < argc; ++i) {
        std::string spec = argv[i];
        unsigned width = 0, height = 0;
        if (std::sscanf(spec.c_str(), "%ux%u", &width, &height) != 2) return 3;
        Window w = XCreateSimpleWindow(dpy, root, 10 * i, 10 * i, width, height, 0, 0, 0);
        bool mapped = true, pid = true, unlisted = false;
        size_t pos = spec.find(',');
        while (pos != std::string::npos) {
            size_t next = spec.find(',', pos + 1);
            std::string flag = spec.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
            if (flag == "transient" && !windows.empty()) XSetTransientForHint(dpy, w, windows.front());
            else if (flag == "unmapped") mapped = false;
            else if (flag == "nopid") pid = false;
            else if (flag == "focus") focus = w;
            else if (flag == "unlisted") unlisted = true;
            else if (flag == "active") active = w;
            else if (flag == "iconic") {
                long state[2] = {3, 0};
                XChangeProperty(dpy, w, wm_state, wm_state, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(state), 2);
                mapped = false;
            } else if (flag == "hidden") {
                long hidden = static_cast<long>(net_hidden);
                XChangeProperty(dpy, w, net_wm_state, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&hidden), 1);
            }
            else if (flag.rfind("title=", 0) == 0) {
                std::string title = flag.substr(6);
                auto* bytes = reinterpret_cast<const unsigned char*>(title.data());
                XChangeProperty(dpy, w, net_wm_name, utf8, 8, PropModeReplace, bytes, static_cast<int>(title.size()));
                XChangeProperty(dpy, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace, bytes, static_cast<int>(title.size()));
            }
            pos = next;
        }
        if (pid) {
            long value = static_cast<long>(getpid());
            XChangeProperty(dpy, w, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&value), 1);
        }
        if (mapped) XMapWindow(dpy, w);
        windows.push_back(w);
        if (!unlisted) listed.insert(listed.begin(), w);
    }
    if (ewmh) {
        std::vector<long> list(listed.begin(), listed.end());
        XChangeProperty(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        long value = static_cast<long>(active);
        XChangeProperty(dpy, root, XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&value), 1);
    }
    XSync(dpy, False);
    if (focus != None) {
        XSetInputFocus(dpy, focus, RevertToParent, CurrentTime);
        XSync(dpy, False);
    }
    std::printf("ready");
    for (Window w : windows) std::printf(" %lx", static_cast<unsigned long>(w));
    std::printf("\n");
    std::fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    XCloseDisplay(dpy);
    return 0;
}
