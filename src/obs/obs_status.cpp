/*
 * Reports the OBS bridge's state: every report stores the recording flag, and a changed text is
 * also logged and, when an event proxy is set, posted.
 */
#include "obs/obs_status.h"

#include <utility>

#include "core/log.h"

namespace tarvo {

void obs_set_status(ObsStatus& status, const std::string& text, bool ready) {
    // Stored before the text check, so a repeated text with a new readiness still updates the
    // flag.
    status.recording->store(ready);
    if (text == status.last_text) return;
    const std::string line = "OBS : " + text;
    write_log(line);
    status.last_text = text;
    if (status.events) obs_post(*status.events, engine_ev::Status{line, ready});
}

void obs_post(EventProxy& events, EngineEvent event) { (void)events.post(ev::Engine{std::move(event)}); }

}  // namespace tarvo
