/*
 * Starts and ends recording sessions. start_capture builds the shared state, launches the capture
 * thread and waits for its first report; only then does it make the audio rings and start the
 * PC-sound and microphone threads. drop_recording_session, which the destructor also runs, stops
 * the live stream, raises the shared stop flag and joins the workers. A process-wide counter
 * follows each capture thread, including one that was detached, so that capture_runs can tell
 * whether any still runs. The other functions read shared status under its mutexes.
 */
#include "engine/recording_session.h"

#include <utility>

#include "base/clock.h"

namespace tarvo {

namespace {

// The audio rings hold this many seconds more than the replay buffer.
constexpr uint32_t kAudioRingExtraSeconds = 10;

std::atomic<int>& capture_threads() {
    static std::atomic<int> n{0};
    return n;
}

// Counts a capture thread from before it starts until its body has returned.
class CaptureThreadCount {
public:
    CaptureThreadCount() { ++capture_threads(); }
    // A move hands the count over, so only one object ever decrements it.
    CaptureThreadCount(CaptureThreadCount&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
    CaptureThreadCount& operator=(CaptureThreadCount&&) = delete;
    ~CaptureThreadCount() {
        if (counted_) --capture_threads();
    }

private:
    bool counted_ = true;
};

}  // namespace

bool capture_runs() { return capture_threads().load() > 0; }

RecordingSession::~RecordingSession() { drop_recording_session(*this); }

std::variant<SessionPtr, std::string> start_capture(uint64_t window, const CaptureSettings& settings, bool mic,
                                                    SessionEnvironment env) {
    // Once the program's end has begun no thread of a session starts.
    const WorkGate& gate = env.capture.gate;
    // Returning here means no thread of the session has been started.
    if (gate.closed_for_good()) return std::string(kCaptureEnding);
    auto session = std::make_unique<RecordingSession>();
    // The audio threads get this same origin, so their timestamps share one clock with the video.
    session->clock_origin = env.capture.now ? env.capture.now() : monotonic_100ns();
    session->settings = settings;
    session->stop = std::make_shared<std::atomic<bool>>(false);
    session->status = std::make_shared<SessionStatus>();
    session->ring = std::make_shared<ReplayRing>();
    session->target = std::make_shared<std::atomic<uint64_t>>(window);
    session->skipped = std::make_shared<std::atomic<uint64_t>>(0);
    session->live = std::make_shared<LiveSlot>();
    session->perf_window = std::make_shared<PerfWindow>();

    // The capture thread sends reports through this channel; only the first one is read here.
    auto [report, reports] = unbounded_channel<CaptureReport>();
    CaptureInputs inputs{std::move(report), session->target, settings,       session->clock_origin,
                         session->stop,     session->ring,   session->skipped, session->status};
    // The counter is built along with the lambda, so the thread is counted before it exists.
    session->workers.emplace_back(
        [inputs = std::move(inputs), capture_env = env.capture, counted = CaptureThreadCount()]() mutable {
            try {
                capture_thread(std::move(inputs), std::move(capture_env));
            } catch (...) {
                // A failing thread is joined all the same; its failure goes with it.
            }
            // The exception is caught above, so this line is always reached. Moving the count into
            // a local ends it when the body returns, not when the thread's callable is released.
            auto ended = std::move(counted);
        });

    CaptureReport first;
    RecvStatus got = reports.recv_timeout(env.report_wait, first);
    std::optional<std::string> error;
    // A timeout or a closed channel gives this generic text; a first report that holds text is the
    // capture's own error, and an empty one means encoding works.
    if (got != RecvStatus::Ok) error = "la capture ne démarre pas";
    else if (first) error = std::move(first);
    if (error) {
        session->stop->store(true);
        // The thread is detached rather than joined, so start_capture does not wait for it; it
        // stays counted until it ends, and clearing workers keeps the destructor from joining it.
        session->workers.back().detach();  // it ends by itself on the stop flag
        session->workers.clear();
        return std::move(*error);
    }

    const uint32_t seconds = settings.buffer_seconds + kAudioRingExtraSeconds;
    session->pc_sound = make_audio_ring(seconds);
    session->microphone = make_audio_ring(seconds);
    session->mic_on = std::make_shared<std::atomic<bool>>(mic);
    // The session ends (its threads joined) as it goes when the end overtakes it.
    if (gate.closed_for_good()) return std::string(kCaptureEnding);
    session->workers.push_back(spawn_audio_thread(kPcSoundSource, session->pc_sound, session->clock_origin,
                                                  session->stop, std::make_shared<std::atomic<bool>>(true), env.audio));
    // Returning the text releases the session, whose destructor joins the threads already started.
    if (gate.closed_for_good()) return std::string(kCaptureEnding);
    session->workers.push_back(spawn_audio_thread(kMicrophoneSource, session->microphone, session->clock_origin,
                                                  session->stop, session->mic_on, env.audio));
    {
        // The frame-loss window starts once all three threads have been launched.
        std::lock_guard lock(session->perf_window->mutex);
        session->perf_window->start = std::chrono::steady_clock::now();
        session->perf_window->skipped_at_start = 0;
    }
    return session;
}

void stop_session_stream(RecordingSession& session) {
    if (!session.live) return;
    std::optional<LiveHandle> handle;
    {
        std::lock_guard lock(session.live->mutex);
        if (!session.live->handle) return;
        handle = std::move(session.live->handle);
        // A moved-from optional still holds a (moved-from) handle; resetting empties it, so a
        // second call returns early.
        session.live->handle.reset();
    }
    if (session.ring) session.ring->detach_live();
    // The stop flag is raised after the slot's lock has been released.
    handle->stop->store(true);
}

// A second call finds no handle and no joinable thread, so it does nothing.
void drop_recording_session(RecordingSession& session) {
    stop_session_stream(session);
    if (session.stop) session.stop->store(true);
    for (std::thread& worker : session.workers) {
        if (worker.joinable()) worker.join();
    }
    session.workers.clear();
}

std::optional<std::string> session_stop_reason(RecordingSession& session) {
    std::lock_guard lock(session.status->mutex);
    return session.status->text;
}

std::string session_encoder_name(RecordingSession& session) { return session.ring->encoder_name(); }

StreamStatus session_stream_status(RecordingSession& session) {
    std::lock_guard lock(session.live->mutex);
    StreamStatus status;
    if (!session.live->handle) return status;
    status.running = true;
    status.connected = session.live->handle->connected->load();
    status.reconnecting = session.live->handle->reconnecting->load();
    // The slot's lock is taken before the error's lock, in this order.
    std::lock_guard error_lock(session.live->handle->error->mutex);
    status.error = session.live->handle->error->text;
    return status;
}

ClipSource clip_source(const RecordingSession& session) {
    ClipSource source;
    source.fps = session.settings.fps;
    source.bitrate = session.settings.bitrate;
    source.clip_seconds = session.settings.clip_seconds;
    // Copying the shared pointers keeps the rings alive for the clip writer even after the session
    // is released.
    source.ring = session.ring;
    source.pc_sound = session.pc_sound;
    source.microphone = session.microphone;
    source.mic_on = session.mic_on;
    return source;
}

}  // namespace tarvo
