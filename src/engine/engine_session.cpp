/*
 * RecordingEngineSession answers each EngineSession call from the shared RecordingSession. The
 * microphone switch, target window and skipped-frame count go through the session's atomics. The
 * stop reason, encoder name and stream status come from the session's helper functions, and clips
 * go through save_clip with the session's clip source. RecordingSessions starts a capture with its
 * environment and wraps each new session together with the same stream starter.
 */
#include "engine/engine_session.h"

#include <utility>
#include <variant>

#include "engine/clip_writer.h"

namespace tarvo {

RecordingEngineSession::RecordingEngineSession(SessionPtr session, StreamStarter starter)
    : session_(std::move(session)), starter_(std::move(starter)) {}

const CaptureSettings& RecordingEngineSession::settings() const { return session_->settings; }

void RecordingEngineSession::set_mic(bool on) { session_->mic_on->store(on); }

std::optional<std::string> RecordingEngineSession::stop_reason() { return session_stop_reason(*session_); }

std::string RecordingEngineSession::encoder_name() { return session_encoder_name(*session_); }

platform::WindowId RecordingEngineSession::target() { return session_->target->load(); }

void RecordingEngineSession::set_target(platform::WindowId window) { session_->target->store(window); }

uint64_t RecordingEngineSession::skipped_frames() { return session_->skipped->load(); }

std::optional<std::string> RecordingEngineSession::write_clip(const std::filesystem::path& path,
                                                              uint32_t requested_seconds) {
    return save_clip(clip_source(*session_), path, requested_seconds);
}

void RecordingEngineSession::start_stream(const StreamTarget& target) {
    if (starter_) {
        // The starter fills the live slot itself; returning here keeps the unavailable handle
        // below from replacing what it stored.
        starter_(*session_, target);
        return;
    }
    // With no starter, the live slot is replaced under its mutex by a handle carrying only the
    // unavailable error.
    LiveHandle handle;
    handle.error->text = kLiveUnavailable;
    std::lock_guard lock(session_->live->mutex);
    session_->live->handle = std::move(handle);
}

void RecordingEngineSession::stop_stream() { stop_session_stream(*session_); }

StreamStatus RecordingEngineSession::stream_status() { return session_stream_status(*session_); }

StartedSession RecordingSessions::start_capture(platform::WindowId window, const CaptureSettings& settings, bool mic) {
    auto started = ::tarvo::start_capture(window, settings, mic, env_);
    // A failed start yields no session plus the error text. On success the error is left empty and
    // the session is wrapped with this object's starter.
    if (auto* error = std::get_if<std::string>(&started)) return {nullptr, std::move(*error)};
    return {std::make_unique<RecordingEngineSession>(std::move(std::get<SessionPtr>(started)), starter_), {}};
}

}  // namespace tarvo
