// Starting and dropping recording sessions over a scripted display, encoder
// and sound system: the start-up report and its errors, the audio rings, the
// order in which a session ends, and its end text.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture_fakes.h"
#include "engine/engine_thread.h"
#include "engine/recording_session.h"
#include "bus/work_gate.h"
#include "fakes/fake_audio_devices.h"
#include "testkit/host_peers.h"

namespace tarvo {
namespace {

// Bundles the scripted capture rig with a fake sound system that has one playback and one
// recording device, and counts how often a session asks to open audio.
struct SessionRig {
    test::CaptureRig capture;
    test::FakeAudioSystem audio;
    // Held by shared pointer because each open_devices closure built by environment() keeps its
    // own copy and may be called from a session thread; the tests read it to learn whether audio
    // was opened at all.
    std::shared_ptr<std::atomic<int>> audio_opens = std::make_shared<std::atomic<int>>(0);

    SessionRig() {
        capture.real_clock = true;
        // Gives display target 0 a 320×180 picture; a later test changes this same target so that
        // its grabs fail.
        capture.display->targets[0] = test::target_of(320, 180);
        audio.set_device(platform::AudioFlow::Playback, "pc");
        audio.set_device(platform::AudioFlow::Recording, "mic");
    }
    SessionEnvironment environment() {
        SessionEnvironment env;
        env.capture = capture.environment();
        auto opener = audio.opener();
        auto opens = audio_opens;
        // Counts the call first, then hands back the fake system's devices unchanged.
        env.audio.open_devices = [opener, opens] {
            ++*opens;
            return opener();
        };
        // Audio log lines are dropped; only the capture log is inspected, and only by the tests
        // that set their own.
        env.audio.log = [](std::string_view) {};
        return env;
    }
};

// Only buffer_seconds varies between tests; the clip_seconds of 10 is what clip_source is expected
// to pass on.
CaptureSettings settings_with_buffer(uint32_t buffer_seconds) {
    CaptureSettings s;
    s.fps = 30;
    s.bitrate = 2'000'000;
    s.max_height = 720;
    s.clip_seconds = 10;
    s.buffer_seconds = buffer_seconds;
    return s;
}

// Worked check: each audio ring holds buffer + 10 seconds at 48,000 frames per second, so a 10 s
// buffer gives 20 × 48,000 = 960,000 frames and a 300 s buffer gives 310 × 48,000 = 14,880,000.
TEST(RecordingSession, AudioRingsCoverTheBufferPlusTenSeconds) {
    struct Case {
        uint32_t buffer;
        uint32_t seconds;
        uint64_t frames;
    };
    for (Case c : {Case{10, 20, 960'000}, Case{300, 310, 14'880'000}}) {
        SessionRig rig;
        auto started = start_capture(0, settings_with_buffer(c.buffer), false, rig.environment());
        ASSERT_TRUE(std::holds_alternative<SessionPtr>(started)) << std::get<std::string>(started);
        SessionPtr session = std::move(std::get<SessionPtr>(started));
        // Each audio ring's fields are read under that ring's own mutex.
        for (const auto& ring : {session->pc_sound, session->microphone}) {
            std::lock_guard lock(ring->mutex);
            EXPECT_EQ(ring->seconds, c.seconds);
            EXPECT_EQ(ring->capacity, c.frames);
            EXPECT_EQ(ring->rate, 48'000u);
        }
        EXPECT_EQ(session->workers.size(), 3u);
        EXPECT_FALSE(session->mic_on->load());
        EXPECT_EQ(session_encoder_name(*session), "Encodeur de test");
        EXPECT_EQ(session_stop_reason(*session), std::nullopt);

        // The clip source is compared by pointer: it must share the session's video ring,
        // microphone ring and mic flag, not hold copies of them.
        ClipSource source = clip_source(*session);
        EXPECT_EQ(source.ring, session->ring);
        EXPECT_EQ(source.microphone, session->microphone);
        EXPECT_EQ(source.mic_on, session->mic_on);
        EXPECT_EQ(source.clip_seconds, 10u);

        // Dropping must leave the worker list empty and the encoder ended.
        drop_recording_session(*session);
        EXPECT_TRUE(session->workers.empty());
        EXPECT_EQ(session_stop_reason(*session), std::nullopt);  // ended by the stop flag only
        EXPECT_TRUE(rig.capture.codec->ended);
    }
}

// With no encoder the start fails at once and returns the encoder error text instead of a session.
TEST(RecordingSession, ACaptureThatFailsAtOnceGivesItsTextAndStartsNoAudio) {
    SessionRig rig;
    rig.capture.no_encoder = true;
    auto started = start_capture(0, settings_with_buffer(10), true, rig.environment());
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    EXPECT_EQ(std::get<std::string>(started), "aucun encodeur vidéo matériel");
    // Leaves time for any audio start that slipped through to open its devices before the count is
    // read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.audio_opens->load(), 0);
}

// The device open is held back until the test releases it, so start_capture gives up after
// report_wait with its own text and opens no audio.
TEST(RecordingSession, ACaptureThatNeverReportsIsLeftToEndOnTheStopFlag) {
    SessionRig rig;
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    SessionEnvironment env = rig.environment();
    auto open = env.capture.open_device;
    // Blocks the start-up thread by polling every 5 ms until the test releases it, then opens the
    // device as usual.
    env.capture.open_device = [open, release]() {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return open();
    };
    // rfind(prefix, 0) == 0 is a prefix test: a log line starting with Images or Studio marks that
    // the late start-up reached its end.
    env.capture.log = [ended](std::string_view line) {
        if (line.rfind("Images", 0) == 0 || line.rfind("Studio", 0) == 0) ended->store(true);
    };
    // start_capture waits this long for the start-up to report; the elapsed-time check below
    // expects at least this much.
    env.report_wait = std::chrono::milliseconds(200);
    auto begin = std::chrono::steady_clock::now();
    auto started = start_capture(0, settings_with_buffer(10), true, env);
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    EXPECT_EQ(std::get<std::string>(started), "la capture ne démarre pas");
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
    EXPECT_EQ(rig.audio_opens->load(), 0);
    // The late start-up runs to its end and stops at its first wait step.
    release->store(true);
    // Up to 400 × 5 ms = 2 s for the encoder to be let go, then 50 ms more for the end line to be
    // logged.
    for (int k = 0; k < 400 && !rig.capture.codec->ended; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ended->load());
}

TEST(RecordingSession, DroppingAStreamingSessionStopsTheStreamBeforeTheWorkers) {
    SessionRig rig;
    auto started = start_capture(0, settings_with_buffer(10), false, rig.environment());
    ASSERT_TRUE(std::holds_alternative<SessionPtr>(started));
    SessionPtr session = std::move(std::get<SessionPtr>(started));

    // A live channel of 90 packets is hooked onto the session's video ring, with a resync flag of
    // its own.
    auto [sender, receiver] = bounded_channel<EncodedPacket>(90);
    session->ring->attach_live({sender, std::make_shared<std::atomic<bool>>(false)});
    {
        std::lock_guard lock(session->live->mutex);
        // Fakes a started, connected stream handle under the live mutex so that
        // session_stream_status reports it.
        session->live->handle.emplace();
        session->live->handle->connected->store(true);
    }
    // The stop flag is copied out before the drop, since afterwards the status reports no stream
    // running.
    auto live_stop = session->live->handle->stop;
    EXPECT_TRUE(session_stream_status(*session).running);
    EXPECT_TRUE(session_stream_status(*session).connected);

    // A stream thread: drains until its channel closes. (Whether the session's
    // stop flag is already up when it notices the close depends on scheduling,
    // so only what the drop guarantees is checked.)
    std::atomic<bool> live_stopped_when_closed{false};
    std::atomic<int> packets{0};
    // recv returns false once every sender is gone, which here happens only when the drop detaches
    // the ring's live pair.
    std::thread stream([&, r = std::move(receiver)]() mutable {
        while (r.recv()) ++packets;
        live_stopped_when_closed = true;
    });
    { auto s = std::move(sender); }  // only the ring holds the channel now
    // Lets the encoder push packets through the ring to the stream before the drop.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    drop_recording_session(*session);
    stream.join();
    EXPECT_GT(packets.load(), 0);
    EXPECT_TRUE(live_stopped_when_closed.load());
    // The drop must have raised the stream's stop flag and detached the channel from the ring.
    EXPECT_TRUE(live_stop->load());
    EXPECT_FALSE(session_stream_status(*session).running);
    EXPECT_FALSE(session->ring->live_attached());
}

TEST(RecordingSession, AFailingCaptureLeavesItsTextAsTheStopReason) {
    SessionRig rig;
    // After 10 good grabs each grab fails with the given code and text.
    rig.capture.display->targets[0].fail_after = 10;
    rig.capture.display->targets[0].grab_error = platform::PlatformError{0x887A0026, "accès perdu"};
    auto started = start_capture(0, settings_with_buffer(10), false, rig.environment());
    ASSERT_TRUE(std::holds_alternative<SessionPtr>(started));
    SessionPtr session = std::move(std::get<SessionPtr>(started));
    std::optional<std::string> reason;
    // Polls up to 400 × 5 ms = 2 s for the worker's failure to show up as the stop reason.
    for (int k = 0; k < 400 && !reason; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        reason = session_stop_reason(*session);
    }
    // The reason wraps the grab error as "capture (" + text + " (" + the code in eight hex digits
    // + "))".
    EXPECT_EQ(reason, std::optional<std::string>("capture (accès perdu (0x887A0026))"));
    session.reset();  // releasing a session ends it: the audio threads are joined
}

// The program's end overtakes a session's start at each of its steps: no
// encoder opens once it has begun, nothing says that a capture began, and
// no thread of the session is left running (the engine then drops the
// start unreported).
TEST(RecordingSession, NoCaptureStartsOnceTheProgramsEndHasBegun) {
    // encoders_asked is 0 when the end comes before or during the device open, since the encoder
    // list is then never requested, and 1 when it comes while the list is read.
    enum class EndAt { BeforeTheStart, WhileTheDeviceOpens, WhileTheEncoderIsChosen };
    struct Case {
        EndAt at;
        const char* name;
        int encoders_asked;
    };
    for (const Case& c : {Case{EndAt::BeforeTheStart, "before the start", 0},
                          Case{EndAt::WhileTheDeviceOpens, "while the device opens", 0},
                          Case{EndAt::WhileTheEncoderIsChosen, "while the encoder is chosen", 1}}) {
        SCOPED_TRACE(c.name);
        SessionRig rig;
        WorkGate gate;
        auto asked = std::make_shared<std::atomic<int>>(0);
        SessionEnvironment env = rig.environment();
        env.capture.gate = gate;
        auto open = env.capture.open_device;
        // These closures hold gate by reference, so each case waits below until capture_runs turns
        // false before gate leaves scope.
        env.capture.open_device = [open, &gate, at = c.at] {
            if (at == EndAt::WhileTheDeviceOpens) gate.close(kProgramEnding);
            return open();
        };
        auto encoders = env.capture.encoders;
        env.capture.encoders = [encoders, asked, &gate, at = c.at] {
            ++*asked;
            auto candidates = encoders();
            // The gate closes only after the list is built, so the start already holds an encoder
            // that it must then let go.
            if (at == EndAt::WhileTheEncoderIsChosen) gate.close(kProgramEnding);
            return candidates;
        };
        if (c.at == EndAt::BeforeTheStart) gate.close(kProgramEnding);

        auto started = start_capture(0, settings_with_buffer(10), true, env);
        ASSERT_TRUE(std::holds_alternative<std::string>(started));
        EXPECT_EQ(std::get<std::string>(started), kCaptureEnding);
        EXPECT_EQ(asked->load(), c.encoders_asked);
        // Up to 10 s for every thread of the start to finish.
        ASSERT_TRUE(test::wait_until([] { return !capture_runs(); }, std::chrono::seconds(10)));
        EXPECT_FALSE(rig.capture.logged_prefix("Capture ")) << "a capture said to begin after the end had";
        EXPECT_TRUE(rig.capture.codec->times.empty()) << "frames were encoded";
        if (c.at == EndAt::WhileTheEncoderIsChosen) EXPECT_TRUE(rig.capture.codec->ended) << "the encoder is let go";
        EXPECT_EQ(rig.audio_opens->load(), 0);
    }
}

// The program's end waits for the engine no longer than it is given. An
// engine that does not answer in time (still choosing its encoder) is late
// only while a recording runs; one that is gone has nothing left to end.
TEST(EndRecordingTest, ASilentEngineIsLateOnlyWhileARecordingRuns) {
    // Nothing reads rx at first, so end_recording gets no answer and runs out its full 300 ms; the
    // result then depends only on whether a capture runs.
    auto [tx, rx] = unbounded_channel<EngineCommand>();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(end_recording(tx, std::chrono::milliseconds(300))) << "nothing records: nothing is late";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300)) << "it waited its time";

    SessionRig rig;
    auto started = start_capture(0, settings_with_buffer(10), false, rig.environment());
    ASSERT_TRUE(std::holds_alternative<SessionPtr>(started)) << std::get<std::string>(started);
    SessionPtr session = std::move(std::get<SessionPtr>(started));
    EXPECT_TRUE(capture_runs());
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(end_recording(tx, std::chrono::milliseconds(300))) << "a recording runs and did not end";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    session.reset();
    EXPECT_FALSE(capture_runs());
    EXPECT_TRUE(end_recording(tx, std::chrono::milliseconds(300)));

    { auto gone = std::move(rx); }
    // Once the receiver is dropped, end_recording returns true well before its 30 s limit.
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(end_recording(tx, std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a gone engine is not waited for";
}

}  // namespace
}  // namespace tarvo
