// A clip the engine (built-in or OBS) has just finished, recorded in the
// library by the thread that finished it.
#pragma once

#include <cstddef>
#include <string>

#include "bus/engine_event.h"
#include "library/library.h"

namespace tarvo {

// The title of a saved clip: "Clip auto · {n} kill(s)" for a kill clip,
// else empty.
std::string clip_title(const std::string& trigger, std::size_t kills);

// Adds the clip's entry (or sets its trigger, title and game).
SaveResult record_saved_clip(const engine_ev::ClipSaved& clip);

}  // namespace tarvo
