// One continuous recording of one target (a game window or the screen) at
// fixed settings: its capture/encode thread and its two audio threads, the
// replay ring and audio rings they fill, and the slot of its live stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/stream_link.h"
#include "engine/audio_capture.h"
#include "engine/audio_ring.h"
#include "engine/capture_loop.h"
#include "engine/capture_settings.h"
#include "engine/clip_writer.h"
#include "engine/replay_ring.h"

namespace tarvo {

// The shared error text of a live stream.
struct LiveError {
    std::mutex mutex;
    std::optional<std::string> text;
};

// What a session keeps of its live stream. Releasing a handle that is still
// held raises its stop flag, so that its stream thread ends.
class LiveHandle {
public:
    LiveHandle()
        : stop(std::make_shared<std::atomic<bool>>(false)),
          connected(std::make_shared<std::atomic<bool>>(false)),
          reconnecting(std::make_shared<std::atomic<bool>>(false)),
          error(std::make_shared<LiveError>()) {}
    LiveHandle(LiveHandle&&) noexcept = default;
    LiveHandle& operator=(LiveHandle&& other) noexcept {
        if (this != &other) {
            raise_stop();
            stop = std::move(other.stop);
            connected = std::move(other.connected);
            reconnecting = std::move(other.reconnecting);
            error = std::move(other.error);
        }
        return *this;
    }
    ~LiveHandle() { raise_stop(); }

    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> connected;  // set by the stream thread once publishing
    // Raised by the stream thread while it gets a lost connection back.
    std::shared_ptr<std::atomic<bool>> reconnecting;
    std::shared_ptr<LiveError> error;

private:
    void raise_stop() {
        if (stop) stop->store(true);
    }
};

struct LiveSlot {
    std::mutex mutex;
    std::optional<LiveHandle> handle;
};

// The engine's frame-loss window: its start and the skipped count then.
struct PerfWindow {
    std::mutex mutex;
    std::chrono::steady_clock::time_point start;
    uint64_t skipped_at_start = 0;
};

// Where a session's threads get their peers; the defaults are the real ones.
struct SessionEnvironment {
    CaptureEnvironment capture;
    AudioThreadOptions audio;
    std::chrono::milliseconds report_wait{15'000};
};

struct RecordingSession {
    RecordingSession() = default;
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;
    // Releasing a session ends it (drop_recording_session).
    ~RecordingSession();

    std::vector<std::thread> workers;  // capture, PC sound, microphone
    CaptureSettings settings;
    std::shared_ptr<std::atomic<uint64_t>> target;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<SessionStatus> status;
    std::shared_ptr<ReplayRing> ring;
    std::shared_ptr<AudioRing> pc_sound;
    std::shared_ptr<AudioRing> microphone;
    std::shared_ptr<std::atomic<bool>> mic_on;
    std::shared_ptr<std::atomic<uint64_t>> skipped;
    int64_t clock_origin = 0;
    std::shared_ptr<LiveSlot> live;
    std::shared_ptr<PerfWindow> perf_window;
};

using SessionPtr = std::unique_ptr<RecordingSession>;

// Starts a session on a window (0: the screen) and waits, at most the
// environment's report wait (15 s), for its capture thread to report that
// encoding works. The error text otherwise; no audio thread runs then.
std::variant<SessionPtr, std::string> start_capture(uint64_t window, const CaptureSettings& settings, bool mic,
                                                    SessionEnvironment env = {});

// Stops the live stream, raises stop and joins the capture thread, then the
// PC-sound thread, then the microphone thread. Safe to call twice.
void drop_recording_session(RecordingSession& session);

// The text with which the capture thread ended, if it failed.
std::optional<std::string> session_stop_reason(RecordingSession& session);

// The encoder's name as the capture thread stored it; empty before.
std::string session_encoder_name(RecordingSession& session);

// The live stream's state as the session's slot holds it.
StreamStatus session_stream_status(RecordingSession& session);

// Detaches the live stream from the ring (closing its channel) and raises
// the stop flag of the handle taken out of the live slot; nothing without one.
void stop_session_stream(RecordingSession& session);

// What the clip writer reads of the session.
ClipSource clip_source(const RecordingSession& session);

// Whether the capture thread of any session still runs: a recording under
// way, ending, or one whose start was given up and that ends by itself.
bool capture_runs();

}  // namespace tarvo
