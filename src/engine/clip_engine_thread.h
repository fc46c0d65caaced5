// The body of the clip engine thread that start-up starts: the engine over
// this machine's display, encoders, sound server, windows and clips folder.
#pragma once

#include "base/channel.h"
#include "core/config.h"
#include "bus/engine_event.h"
#include "bus/recording_flag.h"
#include "bus/event_proxy.h"
#include "engine/stream_link.h"

namespace tarvo {

// Runs the engine until every sender of `commands` is gone, then returns.
// Without a hardware H.264 encoder (and without TARVO_STUDIO_SOFTWARE_ENCODER=1
// letting x264 stand in for one) the OBS engine runs in its place. Sessions
// stream through `streams`; without it a live request ends at once.
void clip_engine_thread(SharedConfigPtr config, RecordingFlag recording, Receiver<EngineCommand> commands,
                        EventProxyPtr proxy, StreamStarter streams = {});

}  // namespace tarvo
