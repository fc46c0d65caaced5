// The one handler of the UI thread's event loop: the loop's start, the main
// window's events and the reaction to every AppEvent and engine report.
#pragma once

#include "host/event_loop.h"

namespace tarvo {

struct AppContext;

void handle_loop_event(AppContext& ctx, LoopEvent& event, LoopControl& control);

// The notice when a new clip's entry cannot be written to library.json (a
// full or read-only data folder); the clip file itself is kept.
inline constexpr const char* kLibraryNotSavedText =
    "Clip gardé, mais Mes clips ne peut plus rien noter : le dossier de données est plein ou en lecture seule.";

}  // namespace tarvo
