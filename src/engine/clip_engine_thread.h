// The body of the clip engine thread that start-up starts: the engine over
// this machine's display, encoders, sound server, windows and clips folder.
#pragma once

#include "base/channel.h"
#include "core/config.h"
#include "bus/engine_event.h"
#include "bus/recording_flag.h"
#include "bus/event_proxy.h"
#include "engine/engine_thread.h"
#include "engine/stream_link.h"

namespace tarvo {

// Runs the engine until every sender of `commands` is gone, then returns.
// When the settings choose OBS, or without a hardware H.264 encoder (and
// without TARVO_STUDIO_SOFTWARE_ENCODER=1 letting x264 stand in for one),
// `obs` runs in place of the built-in engine. Sessions stream through
// `streams`; without it a live request ends at once. `record` records each
// clip the built-in engine finishes in the library before its report.
void clip_engine_thread(SharedConfigPtr config, RecordingFlag recording, Receiver<EngineCommand> commands,
                        EventProxyPtr proxy, ObsEngine obs, StreamStarter streams = {}, ClipRecorder record = {});

}  // namespace tarvo
