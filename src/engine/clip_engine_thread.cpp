#include "engine/clip_engine_thread.h"

#include <thread>
#include <utility>

#include "base/sleeper.h"
#include "core/paths.h"
#include "engine/engine_session.h"
#include "engine/engine_thread.h"
#include "engine/game_detection.h"
#include "engine/h264_encoder.h"
#include "platform/window_list.h"
#include "studio/preview_slot.h"
#include "studio/preview_thread.h"
#include "studio/scene.h"
#include "studio/scene_renderer.h"

namespace tarvo {

void clip_engine_thread(SharedConfigPtr config, RecordingFlag recording, Receiver<EngineCommand> commands,
                        EventProxyPtr proxy, ObsEngine obs, StreamStarter streams, ClipRecorder record) {
    // Capture threads draw the live scene with a renderer of their own.
    SessionEnvironment session_env;
    session_env.capture.create_renderer = scene_renderer_factory();
    // The page's preview: pictures only while the page asks; the preview
    // thread of each capture loop ends when the loop drops its channel.
    session_env.capture.preview = {
        .wanted = [] { return preview_wanted(); },
        .shown_width = [] { return preview_slot().shown_width(); },
        .start_thread = [](Receiver<PreviewFrame> frames) { std::thread(preview_thread, std::move(frames), platform_jpeg_encoder()).detach(); },
        .release_slot = [] { preview_slot().clear_image(); },
    };
    RecordingSessions sessions(std::move(session_env), std::move(streams));
    SleeperPtr clock = real_sleeper();
    EngineLinks links{
        .config = *config,
        .recording = *recording,
        .proxy = *proxy,
        .sessions = sessions,
        .games = system_game_detector(),
        .windows = platform::system_windows(),
        .preview_wanted = [] { return preview_wanted(); },
        .scene = [] { return get_scene().scene; },
        .clock = *clock,
        .clips_folder = clips_folder(),
        .record_clip = std::move(record),
    };
    run_clip_engine(std::move(links), commands, std::move(recording), probe_hw_encoders, obs);
}

}  // namespace tarvo
