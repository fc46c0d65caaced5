// The event loop of the UI thread: the loop's own events (its start, the main
// window's resizes and close requests) and every AppEvent posted through its
// proxy reach one handler, one at a time, in posting order per sender.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

#include "bus/app_event.h"
#include "bus/event_proxy.h"
#include "platform/main_loop.h"

namespace tarvo {

namespace loop_ev {
// The first event of the loop, before any posted one.
struct Started {};
struct WindowResized {
    uint64_t window_id = 0;
    int width = 0;
    int height = 0;
};
struct WindowCloseRequested {
    uint64_t window_id = 0;
};
}  // namespace loop_ev

using LoopEvent = std::variant<loop_ev::Started, loop_ev::WindowResized, loop_ev::WindowCloseRequested, AppEvent>;

// What the handler decides after each event: wait for the next one, or end
// the loop with an exit code.
struct LoopControl {
    bool exit = false;
    int code = 0;
    void exit_with(int c) {
        exit = true;
        code = c;
    }
};

using LoopHandler = std::function<void(LoopEvent& event, LoopControl& control)>;

class EventLoop {
public:
    EventLoop();
    ~EventLoop();

    // Posts AppEvents into this loop; stays valid (and fails) after the loop ended.
    EventProxyPtr proxy() const { return proxy_; }
    // Posts a loop event (the window's reports). False after the loop ended.
    bool post(LoopEvent event);
    // The same, for objects that may outlive the loop (the main window):
    // false once the loop has ended or is gone.
    std::function<bool(LoopEvent)> poster() const;

    // Runs the loop on the calling thread: Started first, then every event
    // posted, until the handler asks to exit. Returns the exit code.
    int run(LoopHandler handler);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    EventProxyPtr proxy_;
};

}  // namespace tarvo
