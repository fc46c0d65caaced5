// The OBS bridge's status reporter: every report sets the recording flag;
// a changed text is also logged and posted as the engine's Status.
#pragma once

#include <string>

#include "bus/recording_flag.h"
#include "bus/event_proxy.h"

namespace tarvo {

struct ObsStatus {
    RecordingFlag recording;
    std::string last_text;
    EventProxy* events = nullptr;
};

// Writes the flag; when the text differs from the last one, logs
// "OBS : {text}" and posts Status "OBS : {text}" with recording = ready.
void obs_set_status(ObsStatus& status, const std::string& text, bool ready);

// Posts an engine event; dropped when the event loop has ended.
void obs_post(EventProxy& events, EngineEvent event);

}  // namespace tarvo
