// The engine's hold on real recording sessions over a scripted display,
// encoder and sound system: starting and its error, the shared blocks the
// engine writes every turn, and the stream that sessions cannot carry yet.
#include "engine/engine_session.h"

#include <gtest/gtest.h>

#include "capture_fakes.h"
#include "fakes/fake_audio_devices.h"

namespace tarvo {
namespace {

CaptureSettings small_settings() {
    CaptureSettings s;
    s.fps = 30;
    s.bitrate = 2'000'000;
    s.max_height = 720;
    s.clip_seconds = 10;
    s.buffer_seconds = 10;
    return s;
}

struct Rig {
    test::CaptureRig capture;
    test::FakeAudioSystem audio;

    Rig() {
        capture.real_clock = true;
        capture.display->targets[0] = test::target_of(320, 180);
        capture.display->targets[42] = test::target_of(640, 360);
    }
    RecordingSessions sessions() {
        SessionEnvironment env;
        env.capture = capture.environment();
        env.audio.open_devices = audio.opener();
        env.audio.log = [](std::string_view) {};
        return RecordingSessions(std::move(env));
    }
};

TEST(EngineSessionTest, AFailedStartGivesTheCaptureTextAndNoSession) {
    Rig rig;
    rig.capture.no_encoder = true;
    StartedSession started = rig.sessions().start_capture(0, small_settings(), true);
    EXPECT_EQ(started.session, nullptr);
    EXPECT_EQ(started.error, "aucun encodeur vidéo matériel");
}

TEST(EngineSessionTest, TheEngineWritesAndReadsTheSessionsOwnSharedBlocks) {
    Rig rig;
    RecordingSessions sessions = rig.sessions();
    EXPECT_FALSE(sessions.streaming_available());
    StartedSession started = sessions.start_capture(0, small_settings(), false);
    ASSERT_NE(started.session, nullptr) << started.error;
    auto& engine_view = static_cast<RecordingEngineSession&>(*started.session);
    RecordingSession& session = engine_view.session();

    EXPECT_EQ(engine_view.settings(), small_settings());
    EXPECT_EQ(engine_view.encoder_name(), "Encodeur de test");
    EXPECT_EQ(engine_view.stop_reason(), std::nullopt);

    engine_view.set_mic(true);
    EXPECT_TRUE(session.mic_on->load());
    engine_view.set_mic(false);
    EXPECT_FALSE(session.mic_on->load());

    engine_view.set_target(42);
    EXPECT_EQ(session.target->load(), 42u);
    EXPECT_EQ(engine_view.target(), 42u);

    session.skipped->store(7);
    EXPECT_EQ(engine_view.skipped_frames(), 7u);

    // A stream cannot run yet: it is held with the error that says so, and
    // stopping it raises its stop flag and empties the slot.
    EXPECT_FALSE(engine_view.stream_status().running);
    engine_view.start_stream(StreamTarget{"rtmp://ingest.example/live", "clé", 0});
    StreamStatus status = engine_view.stream_status();
    EXPECT_TRUE(status.running);
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.error, std::optional<std::string>(kLiveUnavailable));
    auto live_stop = session.live->handle->stop;
    engine_view.stop_stream();
    EXPECT_TRUE(live_stop->load());
    EXPECT_FALSE(engine_view.stream_status().running);

    // Releasing the engine's hold ends the session.
    auto stop = session.stop;
    started.session.reset();
    EXPECT_TRUE(stop->load());
}

// With a starter, the session hands the stream to it instead of the stand-in.
TEST(EngineSessionStarterTest, StreamsGoThroughTheStarter) {
    Rig rig;
    std::vector<std::string> started_urls;
    SessionEnvironment env;
    env.capture = rig.capture.environment();
    env.audio.open_devices = rig.audio.opener();
    env.audio.log = [](std::string_view) {};
    RecordingSessions sessions(std::move(env), [&](RecordingSession& session, const StreamTarget& target) {
        started_urls.push_back(target.url + " " + target.key + " " + std::to_string(target.delay_s));
        std::lock_guard lock(session.live->mutex);
        session.live->handle.emplace();
    });
    EXPECT_TRUE(sessions.streaming_available());
    StartedSession started = sessions.start_capture(0, small_settings(), false);
    ASSERT_NE(started.session, nullptr) << started.error;
    started.session->start_stream(StreamTarget{"rtmp://ingest.example/live", "k", 5});
    EXPECT_EQ(started_urls, std::vector<std::string>{"rtmp://ingest.example/live k 5"});
    StreamStatus status = started.session->stream_status();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.error, std::nullopt);
}

}  // namespace
}  // namespace tarvo
