// The engine thread: the one thread that owns all recording. Every turn it
// re-reads the settings, restarts the session when its derived parameters
// change, every 3 s decides what to record (the configured game, another
// detected game, the screen or nothing), watches for frame loss, supervises
// the live stream and takes at most one command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/sleeper.h"
#include "core/config.h"
#include "engine/capture_settings.h"
#include "bus/engine_event.h"
#include "engine/engine_settings.h"
#include "engine/game_detection.h"
#include "bus/recording_flag.h"
#include "engine/stream_link.h"
#include "bus/event_proxy.h"

namespace tarvo {

// One running recording session as the engine drives it. Destroying it ends
// the session: its stream is stopped and its threads are joined.
class EngineSession {
public:
    virtual ~EngineSession() = default;
    virtual const CaptureSettings& settings() const = 0;
    virtual void set_mic(bool on) = 0;
    // The text with which the capture thread ended; none while it runs.
    virtual std::optional<std::string> stop_reason() = 0;
    virtual std::string encoder_name() = 0;
    // The window the capture follows; 0 for the screen.
    virtual platform::WindowId target() = 0;
    virtual void set_target(platform::WindowId window) = 0;
    // Frames the capture thread skipped so far.
    virtual uint64_t skipped_frames() = 0;
    // Cuts the last seconds into an MP4 file; the French error text on failure.
    virtual std::optional<std::string> write_clip(const std::filesystem::path& path, uint32_t requested_seconds) = 0;
    virtual void start_stream(const StreamTarget& target) = 0;
    virtual void stop_stream() = 0;
    virtual StreamStatus stream_status() = 0;
};

// Why a stream cannot start while streaming is not part of the program.
inline constexpr const char* kLiveUnavailable = "Le direct n'est pas encore disponible";

struct StartedSession {
    std::unique_ptr<EngineSession> session;  // none on failure
    std::string error;
};

// Starts recording sessions.
class SessionControl {
public:
    virtual ~SessionControl() = default;
    // Window 0 records the screen. Blocks until capture runs or fails.
    virtual StartedSession start_capture(platform::WindowId window, const CaptureSettings& settings, bool mic) = 0;
    // Whether sessions can carry a live stream.
    virtual bool streaming_available() const = 0;
};

// Records a finished clip in the library; the failure's text, empty when written.
using ClipRecorder = std::function<std::string(const engine_ev::ClipSaved&)>;

// Everything the engine reads and drives, besides its command channel.
struct EngineLinks {
    SharedConfig& config;
    std::atomic<bool>& recording;
    EventProxy& proxy;
    SessionControl& sessions;
    GameDetector& games;
    platform::WindowSource& windows;  // whether a window still exists
    std::function<bool()> preview_wanted;
    std::function<std::string()> scene;  // the live scene's "scene" value
    Sleeper& clock;
    std::filesystem::path clips_folder;
    // Without it the clip goes unrecorded here (the event loop records it on ClipSaved).
    ClipRecorder record_clip = {};
};

class ClipEngine {
public:
    explicit ClipEngine(EngineLinks links);
    ~ClipEngine();
    ClipEngine(const ClipEngine&) = delete;
    ClipEngine& operator=(const ClipEngine&) = delete;

    // The part of a turn before its command wait.
    void prepare_turn();
    // EndRecording closes the engine as below, then answers.
    void handle(EngineCommand command);
    // The command channel closed, or the program ends: the session is
    // dropped; nothing is posted.
    void close();

    // Writes the recording flag; logs and posts Status only when the text changed.
    void set_engine_status(const std::string& text, bool recording);

    bool has_session() const { return session_ != nullptr; }
    EngineSession* session() const { return session_.get(); }
    platform::WindowId current_target() const { return current_target_; }
    const std::string& current_game() const { return current_game_; }
    bool live_held() const { return live_.has_value(); }

private:
    struct Copied {
        Config config;
        CaptureSettings settings;
    };
    struct PendingRestart {
        std::string name;
        platform::WindowId window = 0;
    };

    Copied read_settings();
    void target_check(const Copied& c, bool screen_wanted, int64_t now);
    bool ending() const;
    StartedSession start_capture(platform::WindowId window, const Copied& c,
                                 const std::function<void(EngineSession&)>& say);
    void start_session(const Copied& c, bool screen_wanted, int64_t now);
    void drop_session();
    void point_shared_target();
    void watch_frame_loss(int64_t now);
    void supervise_live(int64_t now);
    void end_live(std::string error);
    void save_clip(engine_cmd::SaveClip clip);
    void start_stream(engine_cmd::StartStream request, int64_t now);
    void stop_stream();
    void post(EngineEvent event);
    bool window_exists(platform::WindowId window);

    EngineLinks links_;
    std::unique_ptr<EngineSession> session_;
    platform::WindowId current_target_ = 0;
    std::string current_game_;
    std::optional<LiveRequest> live_;
    SharedWorkPass live_pass_;  // held from the live's start to its end
    bool live_started_ = false;
    bool live_reconnecting_ = false;  // as last posted
    std::optional<PendingRestart> pending_restart_;
    int64_t next_check_ = 0;
    bool perf_warned_ = false;
    std::string last_status_;
    // The frame-loss window: its start and the skipped count then.
    int64_t perf_window_start_ = 0;
    uint64_t perf_window_skipped_ = 0;
};

// Runs the engine until the command channel closes or the recording is
// ended (EndRecording): a turn, then a wait of at most 250 ms for one command.
void run_clip_engine_loop(ClipEngine& engine, Receiver<EngineCommand>& commands);

// Has the engine end its recording for good and waits for it, at most
// `within`. True once it is over, when no engine takes commands any more, or
// when the engine did not answer in time but no recording runs.
bool end_recording(Sender<EngineCommand>& engine, std::chrono::milliseconds within);

// The engine of the OBS bridge, run on the engine thread with its inputs.
using ObsEngine = std::function<void(SharedConfig&, Receiver<EngineCommand>&, RecordingFlag, EventProxy&)>;

// Chooses the engine (OBS when the settings say "obs" or when no hardware
// encoder exists, else the built-in one) and runs it until the channel closes.
void run_clip_engine(EngineLinks links, Receiver<EngineCommand>& commands, RecordingFlag recording,
                     const std::function<std::vector<std::string>()>& probe_encoders, const ObsEngine& obs);

}  // namespace tarvo
