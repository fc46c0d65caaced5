// The engine's view of a real recording session, and the starter of real
// sessions: the capture thread on the display and the H.264 encoder, the PC
// sound and the microphone from the sound server.
#pragma once

#include <memory>

#include "engine/engine_thread.h"
#include "engine/recording_session.h"

namespace tarvo {

// Drives one recording session. Releasing it ends the session.
class RecordingEngineSession final : public EngineSession {
public:
    explicit RecordingEngineSession(SessionPtr session, StreamStarter starter = {});

    const CaptureSettings& settings() const override;
    void set_mic(bool on) override;
    std::optional<std::string> stop_reason() override;
    std::string encoder_name() override;
    platform::WindowId target() override;
    void set_target(platform::WindowId window) override;
    uint64_t skipped_frames() override;
    std::optional<std::string> write_clip(const std::filesystem::path& path, uint32_t requested_seconds) override;
    // Without a starter the stream is held with the error that says streaming
    // is unavailable, which the engine's supervision turns into the end of
    // the live request.
    void start_stream(const StreamTarget& target) override;
    void stop_stream() override;
    StreamStatus stream_status() override;

    RecordingSession& session() { return *session_; }

private:
    SessionPtr session_;
    StreamStarter starter_;
};

// Starts real sessions, with the environment's peers (the defaults are this
// machine's display, encoders and sound server).
class RecordingSessions final : public SessionControl {
public:
    explicit RecordingSessions(SessionEnvironment env = {}, StreamStarter starter = {})
        : env_(std::move(env)), starter_(std::move(starter)) {}
    StartedSession start_capture(platform::WindowId window, const CaptureSettings& settings, bool mic) override;
    bool streaming_available() const override { return static_cast<bool>(starter_); }

private:
    SessionEnvironment env_;
    StreamStarter starter_;
};

}  // namespace tarvo
