// What a window manager sends a window when the user clicks its close
// button or presses Alt+F4: a WM_DELETE_WINDOW client message.
#pragma once

#include <X11/Xlib.h>

namespace tarvo::test {

inline void request_window_close(Display* display, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, w, False, NoEventMask, &e);
    XFlush(display);
}

}  // namespace tarvo::test
