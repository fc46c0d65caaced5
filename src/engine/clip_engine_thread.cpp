#include "engine/clip_engine_thread.h"

#include <utility>

#include "base/sleeper.h"
#include "core/paths.h"
#include "engine/engine_session.h"
#include "engine/engine_thread.h"
#include "engine/game_detection.h"
#include "engine/h264_encoder.h"
#include "engine/live_scene.h"
#include "platform/window_list.h"
#include "studio/preview_slot.h"

namespace tarvo {

void clip_engine_thread(SharedConfigPtr config, RecordingFlag recording, Receiver<EngineCommand> commands,
                        EventProxyPtr proxy, ObsEngine obs) {
    RecordingSessions sessions;
    SleeperPtr clock = real_sleeper();
    EngineLinks links{
        .config = *config,
        .recording = *recording,
        .proxy = *proxy,
        .sessions = sessions,
        .games = system_game_detector(),
        .windows = platform::system_windows(),
        .preview_wanted = [] { return preview_wanted(); },
        .scene = [] { return live_scene_kind(); },
        .clock = *clock,
        .clips_folder = clips_folder(),
    };
    run_clip_engine(std::move(links), commands, std::move(recording), probe_hw_encoders, obs);
}

}  // namespace tarvo
