// The one handler of the UI thread's event loop: the loop's start, the main
// window's events and the reaction to every AppEvent and engine report.
#pragma once

#include "host/event_loop.h"

namespace tarvo {

struct AppContext;

void handle_loop_event(AppContext& ctx, LoopEvent& event, LoopControl& control);

// The title of a saved clip: "Clip auto · {n} kill(s)" for a kill clip,
// else empty.
std::string clip_title(const std::string& trigger, size_t kills);

}  // namespace tarvo
