/*
 * Tests for ClipEngine, the loop that watches for games, starts and replaces recording sessions,
 * saves clips and runs the live stream, driven here by a scripted desktop, clock and session
 * factory instead of real capture. The EngineTest fixture wires one engine to FakeSessions,
 * FakeDesktop, FakeSleeper and a RecordingProxy. Time moves only when a test calls turn(), which
 * advances the sleeper and runs one engine turn. The engine reports what it did through events on
 * the proxy, which the helpers filter by kind. FakeSessions logs each start, drop and stream call,
 * so the tests can check the order of those calls.
 */
#include "engine/engine_thread.h"

#include "bus/work_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_desktop.h"
#include "fakes/fake_sleeper.h"
#include "fakes/recording_proxy.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using platform::WindowId;

// Declared ahead because FakeSession keeps a reference to its owner, and its constructor and
// destructor, defined after FakeSessions, use the owner's members.
class FakeSessions;

// A session whose capture, encoder and stream are simulated.
class FakeSession final : public EngineSession {
public:
    // The window passed to start_capture becomes the first target, so target() shows where the
    // engine points the session until set_target changes it.
    FakeSession(FakeSessions& owner, WindowId window, const CaptureSettings& settings, bool mic);
    // Writes "drop <target>" to the owner's log, so tests see when the engine releases a session
    // and which window it was on at that moment.
    ~FakeSession() override;

    const CaptureSettings& settings() const override { return settings_; }
    void set_mic(bool on) override { mic = on; }
    // Tests set reason to make the session look ended; the next turn then drops it (see
    // FailedStartWaitsTenSecondsAndEndedCaptureTwo).
    std::optional<std::string> stop_reason() override { return reason; }
    std::string encoder_name() override { return "Fake H.264"; }
    WindowId target() override { return target_; }
    void set_target(WindowId window) override { target_ = window; }
    // A running total that tests set directly; the frame-loss test raises it between 30 s windows,
    // so the engine must work on the growth, not on the raw total.
    uint64_t skipped_frames() override { return skipped; }
    std::optional<std::string> write_clip(const std::filesystem::path& path, uint32_t seconds) override;
    void start_stream(const StreamTarget& target) override;
    void stop_stream() override;
    // Returns whatever the test wrote into stream, so connected, reconnecting and error are
    // scripted turn by turn.
    StreamStatus stream_status() override { return stream; }

    // Not owned: the session must not outlive its FakeSessions, because the destructor writes to
    // the owner's log and current.
    FakeSessions& owner;
    CaptureSettings settings_;
    WindowId target_;
    // Set by the constructor and set_mic; RestartsAtOnce... reads it to check that a microphone
    // change reaches the running session without a restart.
    bool mic;
    std::optional<std::string> reason;
    uint64_t skipped = 0;
    StreamStatus stream;
};

// The session factory the engine is given; it records every start and can be made to fail, refuse
// streaming or run code in the middle of a start.
class FakeSessions final : public SessionControl {
public:
    struct Start {
        WindowId window;
        CaptureSettings settings;
    };

    // Records the start before the hook and before the failure check, so failed starts and starts
    // interrupted by the hook are both counted in starts.
    StartedSession start_capture(WindowId window, const CaptureSettings& settings, bool mic) override {
        starts.push_back({window, settings});
        // Runs before the failure check and before the session exists; NoRecordingStarts... uses
        // it to close the work gate while the start is under way.
        if (during_start) during_start();
        if (fail_with) return {nullptr, *fail_with};
        auto s = std::make_unique<FakeSession>(*this, window, settings, mic);
        // A non-owning pointer for the tests; the engine owns the session, and the destructor
        // resets this pointer so it never points at a dropped session.
        current = s.get();
        return {std::move(s), {}};
    }
    bool streaming_available() const override { return streaming; }

    std::vector<Start> starts;
    std::vector<std::string> log;  // what was done to sessions, in order
    // Each requested clip as (path, seconds), recorded even when the write fails.
    std::vector<std::pair<std::filesystem::path, uint32_t>> clips;
    // When set, write_clip returns this text and writes no file.
    std::optional<std::string> clip_error;
    // When set, start_capture returns a null session with this text as the error.
    std::optional<std::string> fail_with;
    std::function<void()> during_start;  // runs while a start is under way
    // Returned by streaming_available; StreamEndsAtOnce... sets it false to make the engine end a
    // live request at once.
    bool streaming = true;
    FakeSession* current = nullptr;
};

FakeSession::FakeSession(FakeSessions& o, WindowId window, const CaptureSettings& settings, bool m)
    : owner(o), settings_(settings), target_(window), mic(m) {}

FakeSession::~FakeSession() {
    owner.log.push_back("drop " + std::to_string(target_));
    if (owner.current == this) owner.current = nullptr;
}

// The request is logged before the error check, so a failing save is still visible in clips;
// success is reported as nullopt.
std::optional<std::string> FakeSession::write_clip(const std::filesystem::path& path, uint32_t seconds) {
    owner.clips.emplace_back(path, seconds);
    if (owner.clip_error) return owner.clip_error;
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the engine goes on.
    std::ofstream(path) << "mp4";
    return std::nullopt;
}

// Only running is set; connected stays false until a test sets it, which is how StreamFollows...
// controls when LiveStarted is due.
void FakeSession::start_stream(const StreamTarget& t) {
    owner.log.push_back("start_stream " + t.url + " " + std::to_string(t.delay_s));
    stream.running = true;
}

void FakeSession::stop_stream() {
    owner.log.push_back("stop_stream");
    // Resets the whole status, so running, connected, reconnecting and error all return to their
    // defaults.
    stream = {};
}

// A process path outside the configured game, used to check that the engine treats it as another
// game that the configured game can take over from.
constexpr const char* kSteamGame = "/home/u/.local/share/Steam/steamapps/common/Other Game/bin/other";

// TempHomeTest supplies home() and data(); the engine's log file and clip folder sit under them,
// so each test starts without files from other tests.
class EngineTest : public test::TempHomeTest {
protected:
    // The clock is advanced before the turn, so each turn sees 250 ms more time than the last and
    // the engine's waits are counted in turns.
    void turn(std::chrono::milliseconds wait = 250ms) {
        sleeper.advance(wait);
        engine.prepare_turn();
    }
    // Turns of 250 ms for the given time.
    void run_for(std::chrono::milliseconds span) {
        // Takes ceil(span / 250 ms) turns: 2500 ms gives 10 turns, 1750 ms gives 7 and 9750 ms
        // gives 39.
        for (auto t = 0ms; t < span; t += 250ms) turn();
    }
    // Edits the shared config under its mutex, the same lock the engine needs to read it, so the
    // engine never sees a change half made.
    void configure(const std::function<void(Config&)>& change) {
        std::lock_guard lock(config.mutex());
        change(config.locked());
    }
    // Process 10 owns window 100, the window id that the tests expect as the capture target; this
    // window is not given focus.
    void launch_skarnel() {
        desk.add_process(10, "/opt/skarnel/skarnel");
        desk.add_window(100, 10, 1920, 1080);
    }
    // Unlike launch_skarnel, this makes window 200 the focused window, so
    // ConfiguredGameTakesOver... shows that the configured game wins without having focus.
    void launch_other_game() {
        desk.add_process(20, kSteamGame);
        desk.add_window(200, 20, 1920, 1080, "Other Game");
        desk.focused = 200;
    }
    // Keeps the engine events of kind T in the order they were posted and copies them, so tests
    // can call this again after more turns.
    template <class T>
    std::vector<T> events() {
        std::vector<T> out;
        for (const auto& e : proxy.of<ev::Engine>()) {
            if (auto* v = std::get_if<T>(&e.event)) out.push_back(*v);
        }
        return out;
    }
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& s : events<engine_ev::Status>()) out.push_back(s.text);
        return out;
    }
    std::vector<std::string> games() {
        std::vector<std::string> out;
        for (const auto& g : events<engine_ev::Game>()) out.push_back(g.name);
        return out;
    }

    test::FakeDesktop desk;
    test::FakeSleeper sleeper;
    // The detector's clock is derived from the sleeper's monotonic millis, so game detection moves
    // forward only as turn() advances time.
    GameDetector detector{desk, desk, desk, [this] { return sleeper.monotonic_millis() * 10'000; }};
    SharedConfig config{default_config()};
    // The flag that the engine sets or clears through set_engine_status; tests read it to see
    // whether the engine reports that it is recording.
    std::atomic<bool> recording{false};
    test::RecordingProxy proxy;
    FakeSessions sessions;
    bool preview = false;
    // Read by the engine through the lambda each turn; any value other than "game" makes a running
    // stream show the screen (target 0).
    std::string scene = "game";
    // The clips recorded in the library, each with the work under way then.
    std::vector<std::pair<std::string, WorkCounts>> recorded;
    // Declared last so that every member it refers to is constructed first, since members are
    // initialized in declaration order.
    ClipEngine engine{EngineLinks{config, recording, proxy, sessions, detector, desk, [this] { return preview; },
                                  [this] { return scene; }, sleeper, home() / "clips",
                                  [this](const engine_ev::ClipSaved& clip) {
                                      // The library step saves the clip's path with the work
                                      // counts at that moment; ClipCommands shows that the clip
                                      // save still holds its pass here. The empty string returned
                                      // becomes the event's library_error.
                                      recorded.emplace_back(clip.path, work_gate().counts());
                                      return std::string();
                                  }}};
};

// Worked limits from the cases: a clip of 5 s becomes 10 and 301 becomes 300, with the buffer
// following; fps 0 becomes 24 and 500 becomes 120; 100 kbps becomes 2 Mb/s and 90000 becomes 50
// Mb/s; a height of 4000 becomes 2160 and 100 becomes 480. "Light" with a capital letter is not
// light mode. A live delay of 600 s caps the buffer at 300 and leaves the clip length alone.
TEST(CaptureSettingsTest, DerivedFromSettingsAndLiveRequest) {
    struct Case {
        const char* name;
        std::function<void(Config&)> set;
        std::optional<LiveRequest> live;
        CaptureSettings want;  // fps, bitrate, max_height, clip_seconds, buffer_seconds, light
    };
    auto live = [](const char* quality, uint32_t delay) { return LiveRequest{"rtmp://x", "k", quality, delay, 0}; };
    const Case cases[] = {
        {"defaults", [](Config&) {}, std::nullopt, {60, 10'000'000, 1080, 30, 30, false}},
        {"short clip", [](Config& c) { c.clip_seconds = 5; }, std::nullopt, {60, 10'000'000, 1080, 10, 10, false}},
        {"long clip", [](Config& c) { c.clip_seconds = 301; }, std::nullopt, {60, 10'000'000, 1080, 300, 300, false}},
        {"balanced", [](Config& c) { c.perf = "balanced"; c.fps = 120; }, std::nullopt,
         {30, 8'000'000, 1080, 30, 30, false}},
        {"light", [](Config& c) { c.perf = "light"; }, std::nullopt, {30, 5'000'000, 720, 30, 30, true}},
        {"Light is not light", [](Config& c) { c.perf = "Light"; c.fps = 0; c.bitrate_kbps = 100; c.max_height = 4000; },
         std::nullopt, {24, 2'000'000, 2160, 30, 30, false}},
        {"max clamps high", [](Config& c) { c.fps = 500; c.bitrate_kbps = 90'000; c.max_height = 100; },
         std::nullopt, {120, 50'000'000, 480, 30, 30, false}},
        {"live 720p", [](Config&) {}, live("720p60", 10), {60, 4'500'000, 720, 30, 30, false}},
        {"live 1080p", [](Config&) {}, live("1080p60", 45), {60, 6'000'000, 1080, 30, 45, false}},
        {"live light", [](Config& c) { c.perf = "light"; }, live("1080p60", 0), {30, 3'500'000, 720, 30, 30, true}},
        {"live delay capped", [](Config& c) { c.clip_seconds = 20; }, live("720p60", 600),
         {60, 4'500'000, 720, 20, 300, false}},
    };
    // Each case starts from default_config, so its change is the only difference; SCOPED_TRACE
    // names the failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = default_config();
        c.set(config);
        CaptureSettings got = derive_capture_settings(config, c.live);
        EXPECT_EQ(got.fps, c.want.fps);
        EXPECT_EQ(got.bitrate, c.want.bitrate);
        EXPECT_EQ(got.max_height, c.want.max_height);
        EXPECT_EQ(got.clip_seconds, c.want.clip_seconds);
        EXPECT_EQ(got.buffer_seconds, c.want.buffer_seconds);
        EXPECT_EQ(got.light, c.want.light);
    }
}

// Four calls with three texts: the flag follows every call, while the event and the log line
// follow only a change of text. X, X, Prêt, X gives three events and two log lines for X.
TEST_F(EngineTest, StatusIsPostedAndLoggedOncePerChangeButTheFlagOnEveryCall) {
    engine.set_engine_status("Enregistre X (F9 = clip)", true);
    EXPECT_TRUE(recording.load());
    engine.set_engine_status("Enregistre X (F9 = clip)", false);
    EXPECT_FALSE(recording.load());
    engine.set_engine_status("Prêt", false);
    engine.set_engine_status("Enregistre X (F9 = clip)", true);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Enregistre X (F9 = clip)", "Prêt", "Enregistre X (F9 = clip)"}));
    std::string log = test::read_file(data() / "tarvostudio.log");
    size_t lines = 0;
    // at is moved past each match before the next search, so each log line containing the text is
    // counted once.
    for (size_t at = 0; (at = log.find("Enregistre X", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 2u);
}

TEST_F(EngineTest, IdleThenRecordsTheConfiguredGameWithinThreeSeconds) {
    turn();
    EXPECT_FALSE(engine.has_session());
    EXPECT_EQ(statuses(), std::vector<std::string>{"Prêt : j'enregistre dès que tu lances un jeu"});
    launch_skarnel();
    // The first check ran at the first turn, before the game existed; 10 more turns reach 2.5 s,
    // short of the 3 s between checks.
    run_for(2500ms);
    EXPECT_FALSE(engine.has_session());  // the next check is 3 s after the first
    run_for(500ms);
    ASSERT_TRUE(engine.has_session());
    EXPECT_EQ(sessions.starts.back().window, 100u);
    EXPECT_EQ(statuses().back(), "Enregistre Skarnel (F9 = clip)");
    EXPECT_EQ(games(), std::vector<std::string>{"Skarnel"});
    EXPECT_TRUE(recording.load());
    // The session's encoder name is written to the log when a game's session starts.
    EXPECT_NE(test::read_file(data() / "tarvostudio.log").find("Encodeur : Fake H.264"), std::string::npos);
}

// The cases run in order and each keeps the changes before it. After "perf balanced", fps 24 and
// height 480 derive the same settings as before (balanced turned fps 120 into 30 and kept 1080),
// so neither restarts. The microphone and hot key never change the derived settings.
TEST_F(EngineTest, RestartsAtOnceOnTheSameWindowOnlyWhenDerivedSettingsChange) {
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        bool restarts;
    };
    const Case cases[] = {
        {"microphone", [](Config& c) { c.mic = false; }, false},
        {"hot key", [](Config& c) { c.hotkey = "F10"; }, false},
        {"fps under max", [](Config& c) { c.fps = 30; }, true},
        {"clip length", [](Config& c) { c.clip_seconds = 60; }, true},
        {"perf balanced", [](Config& c) { c.perf = "balanced"; }, true},
        {"fps under balanced", [](Config& c) { c.fps = 24; }, false},
        {"height under balanced", [](Config& c) { c.max_height = 480; }, false},
    };
    launch_skarnel();
    turn();
    ASSERT_TRUE(engine.has_session());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t starts = sessions.starts.size();
        configure(c.change);
        turn();
        ASSERT_TRUE(engine.has_session());
        EXPECT_EQ(sessions.starts.size(), starts + (c.restarts ? 1 : 0));
        EXPECT_EQ(sessions.starts.back().window, 100u);
        // After each change the running session must hold exactly the settings derived from the
        // current config.
        EXPECT_EQ(sessions.current->settings(), derive_capture_settings(config.snapshot(), std::nullopt));
    }
    EXPECT_FALSE(sessions.current->mic);
}

TEST_F(EngineTest, ScreenIsRecordedWhileThePreviewIsOpenAndNoGameRuns) {
    preview = true;
    turn();
    ASSERT_TRUE(engine.has_session());
    EXPECT_EQ(sessions.starts.back().window, 0u);
    EXPECT_EQ(statuses().back(), "Filme l'écran, aucun jeu lancé (F9 = clip)");
    EXPECT_EQ(games(), std::vector<std::string>{"Bureau"});
    EXPECT_TRUE(recording.load());
    // Only a game's session names its encoder.
    EXPECT_EQ(test::read_file(data() / "tarvostudio.log").find("Encodeur : "), std::string::npos);

    // A game appears: the screen session gives way to it in the same check.
    launch_other_game();
    // The screen session is dropped before the game's session starts, and no stream call is made:
    // the log holds only "drop 0".
    run_for(3s);
    ASSERT_TRUE(engine.has_session());
    EXPECT_EQ(sessions.starts.back().window, 200u);
    EXPECT_EQ(games().back(), "Other Game");
    EXPECT_EQ(sessions.log, std::vector<std::string>{"drop 0"});

    // The game ends; with the preview still open the screen comes back.
    desk.end_process(20);
    run_for(3s);
    ASSERT_TRUE(engine.has_session());
    EXPECT_EQ(sessions.starts.back().window, 0u);

    // The preview closes: the screen session ends within 3 s.
    preview = false;
    // With neither game nor preview, the engine drops the session, posts the idle status and
    // clears the recording flag.
    run_for(3s);
    EXPECT_FALSE(engine.has_session());
    EXPECT_EQ(statuses().back(), "Prêt : j'enregistre dès que tu lances un jeu");
    EXPECT_FALSE(recording.load());
}

TEST_F(EngineTest, ConfiguredGameTakesOverFromAnotherGame) {
    launch_other_game();
    turn();
    ASSERT_EQ(sessions.starts.back().window, 200u);
    launch_skarnel();
    run_for(3s);
    ASSERT_TRUE(engine.has_session());
    EXPECT_EQ(sessions.starts.back().window, 100u);
    EXPECT_EQ(engine.current_game(), "Skarnel");
}

// The failed start is at the first turn; 39 turns later, 9750 ms on, nothing has been retried, and
// the turn at 10000 ms starts again. After an ended capture, 7 turns (1750 ms) start nothing and
// the 8th turn, 2000 ms after the drop, starts a new session.
TEST_F(EngineTest, FailedStartWaitsTenSecondsAndEndedCaptureTwo) {
    launch_skarnel();
    sessions.fail_with = "capture de la fenêtre refusée (x)";
    turn();
    EXPECT_EQ(statuses().back(), "Capture impossible (Skarnel) : capture de la fenêtre refusée (x)");
    EXPECT_FALSE(recording.load());
    run_for(9750ms);
    EXPECT_EQ(sessions.starts.size(), 1u);
    sessions.fail_with.reset();
    turn();
    ASSERT_TRUE(engine.has_session());
    EXPECT_EQ(sessions.starts.size(), 2u);

    sessions.current->reason = "la fenêtre du jeu s'est fermée";
    turn();
    EXPECT_FALSE(engine.has_session());
    // The session is gone but the flag stays set until the next check decides what to record.
    EXPECT_TRUE(recording.load());  // kept until the next check
    run_for(1750ms);
    EXPECT_FALSE(engine.has_session());
    turn();
    EXPECT_TRUE(engine.has_session());
    EXPECT_NE(test::read_file(data() / "tarvostudio.log").find("Enregistrement arrêté : la fenêtre du jeu s'est fermée"),
              std::string::npos);
}

TEST_F(EngineTest, FrameLossWarningComesOncePerRunAndNeverInLightMode) {
    launch_skarnel();
    turn();
    ASSERT_TRUE(engine.has_session());
    // 60 fps: 225 frames lost in 30 s is tolerated, 226 is not.
    sessions.current->skipped = 225;
    run_for(30s);
    EXPECT_TRUE(events<engine_ev::PerfWarning>().empty());
    sessions.current->skipped = 225 + 226;
    run_for(30s);
    EXPECT_EQ(events<engine_ev::PerfWarning>().size(), 1u);
    // A new session and more loss: no second warning.
    configure([](Config& c) { c.fps = 30; });
    turn();
    sessions.current->skipped = 10'000;
    run_for(60s);
    EXPECT_EQ(events<engine_ev::PerfWarning>().size(), 1u);
}

TEST_F(EngineTest, LightModeNeverWarnsOfFrameLoss) {
    configure([](Config& c) { c.perf = "light"; });
    launch_skarnel();
    turn();
    sessions.current->skipped = 100'000;
    run_for(61s);
    EXPECT_TRUE(events<engine_ev::PerfWarning>().empty());
}

TEST_F(EngineTest, ClipCommands) {
    // With no session the save fails at once with a text telling the user to launch a game.
    engine.handle(engine_cmd::SaveClip{"hotkey", {}});
    ASSERT_EQ(events<engine_ev::ClipFailed>().size(), 1u);
    EXPECT_EQ(events<engine_ev::ClipFailed>()[0].text, "Lance un jeu : l'enregistrement démarre avec lui.");

    launch_skarnel();
    turn();
    std::filesystem::create_directories(home() / "clips");
    KillEvent k = {{"at", 1}, {"victim", "Bo"}};
    engine.handle(engine_cmd::SaveClip{"kill", {k}});
    ASSERT_EQ(sessions.clips.size(), 1u);
    // A kill save asks for 30 s, the default clip length; the hotkey save below asks for 300.
    EXPECT_EQ(sessions.clips[0].second, 30u);
    auto saved = events<engine_ev::ClipSaved>();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].game, "Skarnel");
    EXPECT_EQ(saved[0].trigger, "kill");
    EXPECT_EQ(saved[0].kills, std::vector<KillEvent>{k});
    EXPECT_EQ(std::filesystem::path(saved[0].path).parent_path(), home() / "clips");
    EXPECT_EQ(std::filesystem::path(saved[0].path).filename().string().rfind("Skarnel ", 0), 0u);
    // Recorded before the report, while the save still counted as work under way.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].first, saved[0].path);
    // The clip save still held its pass while the library step ran; after the report nothing
    // remains under way.
    EXPECT_EQ(recorded[0].second.of(WorkKind::ClipSave), 1);
    EXPECT_EQ(saved[0].library_error, "");
    EXPECT_EQ(work_gate().counts().total(), 0);

    sessions.clip_error = "Pas encore d'images, réessaie dans une seconde";
    engine.handle(engine_cmd::SaveClip{"hotkey", {}});
    EXPECT_EQ(sessions.clips.back().second, 300u);
    EXPECT_EQ(events<engine_ev::ClipFailed>().back().text, "Pas encore d'images, réessaie dans une seconde");
    // A failed clip leaves the session running.
    EXPECT_TRUE(engine.has_session());
}

// Once the gate is closed (the program ends), a clip or a live asked for
// without a pass is refused with the reason; a clip whose pass was taken
// before the closing is still saved, and a live holds its pass to its end.
TEST_F(EngineTest, WorkAskedForOnceTheGateIsClosedIsRefused) {
    launch_skarnel();
    turn();
    std::filesystem::create_directories(home() / "clips");
    // The live holds a Live pass from its start.
    engine.handle(engine_cmd::StartStream{"rtmp://ingest/app", "key", "720p60", 0});
    EXPECT_EQ(work_gate().counts().of(WorkKind::Live), 1);
    // This pass is taken before the gate closes, so a save that carries it is still allowed after
    // the close.
    SharedWorkPass early = work_gate().enter_shared(WorkKind::ClipSave);
    work_gate().close(kProgramEnding);

    engine.handle(engine_cmd::SaveClip{"hotkey", {}});
    EXPECT_EQ(events<engine_ev::ClipFailed>().back().text, "Clip non enregistré : Tarvo Studio se ferme");
    // The save runs on the pass it brings and gives that pass back, leaving no clip save counted.
    engine.handle(engine_cmd::SaveClip{"hotkey", {}, std::move(early)});
    EXPECT_EQ(events<engine_ev::ClipSaved>().size(), 1u);
    EXPECT_EQ(work_gate().counts().of(WorkKind::ClipSave), 0);

    // Stopping the live gives back the pass taken before the close.
    engine.handle(engine_cmd::StopStream{});
    EXPECT_EQ(work_gate().counts().of(WorkKind::Live), 0);
    // A new live needs a pass, which the closed gate refuses; it ends at once with the reason and
    // holds nothing.
    engine.handle(engine_cmd::StartStream{"rtmp://ingest/app", "key", "720p60", 0});
    EXPECT_EQ(events<engine_ev::LiveEnded>().back().error, "Live non lancé : Tarvo Studio se ferme");
    EXPECT_FALSE(engine.live_held());
}

TEST_F(EngineTest, StopStreamWithoutStreamPostsNothing) {
    launch_skarnel();
    turn();
    // Counts every posted event, not only engine events, so any post by StopStream or the next
    // turn would show.
    size_t posted = proxy.events().size();
    engine.handle(engine_cmd::StopStream{});
    turn();
    EXPECT_EQ(proxy.events().size(), posted);
    EXPECT_EQ(sessions.log, std::vector<std::string>{});
}

// Sessions that cannot stream make the engine end the live request at once with its own text, and
// the running session is not restarted for it.
TEST_F(EngineTest, StreamEndsAtOnceWhenSessionsCannotStream) {
    sessions.streaming = false;
    launch_skarnel();
    turn();
    engine.handle(engine_cmd::StartStream{"rtmp://ingest/app", "key", "720p60", 0});
    auto ended = events<engine_ev::LiveEnded>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].error, "Le direct n'est pas encore disponible");
    EXPECT_FALSE(engine.live_held());
    run_for(1s);
    EXPECT_EQ(sessions.starts.size(), 1u);
}

TEST_F(EngineTest, StreamFollowsTheGameAndTheScreenWithoutRestarting) {
    // These are the settings the live "720p60" derives (60 fps, 4.5 Mb/s, 720 lines), so starting
    // the live changes nothing and needs no new session.
    configure([](Config& c) {
        c.fps = 60;
        c.bitrate_kbps = 4500;
        c.max_height = 720;
    });
    launch_skarnel();
    turn();
    ASSERT_EQ(sessions.starts.size(), 1u);
    // The live settings equal the normal ones: the stream starts on the running session.
    engine.handle(engine_cmd::StartStream{"rtmp://ingest/app", "key", "720p60", 10});
    turn();
    EXPECT_EQ(sessions.starts.size(), 1u);
    // The engine calls stop_stream on the session before start_stream, and starts the stream with
    // the requested delay of 10 s.
    EXPECT_EQ(sessions.log, (std::vector<std::string>{"stop_stream", "start_stream rtmp://ingest/app 10"}));
    sessions.current->stream.connected = true;
    // Two turns while connected still give a single LiveStarted.
    turn();
    turn();
    EXPECT_EQ(events<engine_ev::LiveStarted>().size(), 1u);
    EXPECT_TRUE(events<engine_ev::LiveReconnecting>().empty());

    // The stream loses its connection and gets it back: one report each way.
    sessions.current->stream.reconnecting = true;
    // Reconnecting is reported once when it turns on and once when it turns off, however many
    // turns it lasts.
    turn();
    turn();
    sessions.current->stream.reconnecting = false;
    turn();
    turn();
    auto reconnecting = events<engine_ev::LiveReconnecting>();
    ASSERT_EQ(reconnecting.size(), 2u);
    EXPECT_TRUE(reconnecting[0].on);
    EXPECT_FALSE(reconnecting[1].on);
    EXPECT_EQ(events<engine_ev::LiveStarted>().size(), 1u);

    // A scene other than the game shows the screen.
    scene = "desk";
    turn();
    EXPECT_EQ(sessions.current->target(), 0u);
    scene = "game";
    turn();
    EXPECT_EQ(sessions.current->target(), 100u);

    // The game closes: the session goes on with the screen.
    desk.end_process(10);
    // During a live the session is kept when the game ends and turned to the screen (target 0)
    // instead of being restarted.
    run_for(3s);
    ASSERT_TRUE(engine.has_session());
    EXPECT_EQ(sessions.starts.size(), 1u);
    EXPECT_EQ(games().back(), "Bureau");
    EXPECT_EQ(sessions.current->target(), 0u);
    // Another game starts: the session points at it.
    launch_other_game();
    run_for(3s);
    EXPECT_EQ(sessions.starts.size(), 1u);
    EXPECT_EQ(games().back(), "Other Game");
    EXPECT_EQ(sessions.current->target(), 200u);

    // A stop asked for by the user ends the live without an error.
    engine.handle(engine_cmd::StopStream{});
    auto ended = events<engine_ev::LiveEnded>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_FALSE(ended[0].error);
    EXPECT_EQ(sessions.log.back(), "stop_stream");
}

TEST_F(EngineTest, StreamErrorsEndTheLiveRequest) {
    // No session for more than 20 s.
    engine.handle(engine_cmd::StartStream{"rtmp://a", "k", "1080p60", 600});
    sessions.fail_with = "boom";
    // 80 turns of failed starts without a session are still tolerated; the 2 more turns past 20 s
    // end the live.
    run_for(20s);
    EXPECT_TRUE(events<engine_ev::LiveEnded>().empty());
    EXPECT_EQ(sessions.starts.back().settings.buffer_seconds, 300u);
    run_for(500ms);
    ASSERT_EQ(events<engine_ev::LiveEnded>().size(), 1u);
    EXPECT_EQ(events<engine_ev::LiveEnded>()[0].error, "la capture ne démarre pas");

    // The stream reports an error.
    sessions.fail_with.reset();
    launch_skarnel();
    // 10 s leaves room for the retry wait after the last refused start, so a session is running
    // again.
    run_for(10s);
    ASSERT_TRUE(engine.has_session());
    engine.handle(engine_cmd::StartStream{"rtmp://a", "k", "720p60", 0});
    run_for(1s);
    ASSERT_TRUE(sessions.current->stream.running);
    // An error in the stream status ends the live with that text on the next turn and gives its
    // hold back.
    sessions.current->stream.error = "connexion perdue";
    turn();
    EXPECT_EQ(events<engine_ev::LiveEnded>().back().error, "connexion perdue");
    EXPECT_FALSE(engine.live_held());
}

TEST_F(EngineTest, ChannelCloseDropsTheSessionAndPostsNothing) {
    launch_skarnel();
    // The engine loop reads commands from rx; when the sender is gone the loop returns.
    auto [tx, rx] = unbounded_channel<EngineCommand>();
    std::thread closer([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(300ms);
        // Moving tx into a local destroys it when the lambda ends, which drops the only sender
        // about 300 ms after the loop starts.
        auto gone = std::move(tx);
    });
    run_clip_engine_loop(engine, rx);
    closer.join();
    EXPECT_FALSE(engine.has_session());
    // Closing the channel drops the game's session and posts nothing besides the game report
    // posted earlier.
    EXPECT_EQ(sessions.log, std::vector<std::string>{"drop 100"});
    EXPECT_EQ(games(), std::vector<std::string>{"Skarnel"});
}

// The program's end: the session is dropped (its threads end through their
// own end steps) and the live's pass given back before the answer, and the
// loop then returns without starting another session.
TEST_F(EngineTest, EndRecordingDropsTheSessionBeforeItsAnswerAndEndsTheLoop) {
    launch_skarnel();
    // The live is asked for before the loop runs, so the Live pass is held when the end begins.
    engine.handle(engine_cmd::StartStream{"rtmp://ingest/app", "key", "720p60", 0});
    ASSERT_EQ(work_gate().counts().of(WorkKind::Live), 1);
    auto [tx, rx] = unbounded_channel<EngineCommand>();
    // The loop runs on its own thread so that end_recording, which waits up to 30 s for an answer,
    // can run here.
    std::thread loop([&engine = engine, &rx = rx] { run_clip_engine_loop(engine, rx); });
    // The loop's first turn starts the session before it takes the command.
    EXPECT_TRUE(end_recording(tx, 30s));
    ASSERT_FALSE(sessions.log.empty());
    EXPECT_EQ(sessions.log.back(), "drop 100");
    // By the time end_recording returns, the session is dropped and every pass, the Live one
    // included, is given back.
    EXPECT_EQ(work_gate().counts().total(), 0);
    loop.join();
    EXPECT_FALSE(engine.has_session());
    EXPECT_EQ(sessions.starts.size(), 1u);
    EXPECT_TRUE(events<engine_ev::LiveEnded>().empty()) << "the end posts nothing";
}

// The program's end begins while a session starts (the capture found the
// game just then): that session is ended at once, unreported, and none
// starts afterwards, so that the end's recording step has nothing new to
// wait for.
TEST_F(EngineTest, NoRecordingStartsOnceTheProgramsEndHasBegun) {
    launch_skarnel();
    // The gate closes inside start_capture, after the start is recorded and before the session is
    // returned to the engine.
    sessions.during_start = [] { work_gate().close(kProgramEnding); };
    turn();
    ASSERT_EQ(sessions.starts.size(), 1u);
    // The session that was just created is dropped at once, without a status, a game report or a
    // recording flag.
    EXPECT_EQ(sessions.log, std::vector<std::string>{"drop 100"});
    EXPECT_FALSE(engine.has_session());
    EXPECT_FALSE(recording.load());
    EXPECT_TRUE(statuses().empty()) << statuses().front();
    EXPECT_TRUE(games().empty());

    run_for(15s);
    EXPECT_EQ(sessions.starts.size(), 1u) << "a recording started after the end had begun";
    // A change that would restart a session and an open preview both fail to start anything once
    // the end has begun.
    configure([](Config& cfg) { cfg.perf = "light"; });
    run_for(5s);
    EXPECT_EQ(sessions.starts.size(), 1u);
    preview = true;
    run_for(5s);
    EXPECT_EQ(sessions.starts.size(), 1u) << "the screen is not recorded either";

    auto [tx, rx] = unbounded_channel<EngineCommand>();
    std::thread loop([&engine = engine, &rx = rx] { run_clip_engine_loop(engine, rx); });
    // end_recording still answers when there is no session to drop.
    EXPECT_TRUE(end_recording(tx, 30s));
    loop.join();
    EXPECT_EQ(sessions.starts.size(), 1u);
}

// "obs" runs the OBS callback even when a hardware encoder is listed; "OBS" in capitals does not;
// "auto" runs it when no encoder is found.
TEST_F(EngineTest, EngineChoice) {
    struct Case {
        const char* engine;
        std::vector<std::string> encoders;
        bool obs;
    };
    const Case cases[] = {
        {"obs", {"VAAPI"}, true},
        {"OBS", {"VAAPI"}, false},
        {"auto", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine);
        configure([&](Config& cfg) { cfg.engine = c.engine; });
        // The sender is dropped at once, so after the engine choice the loop finds the channel
        // closed and returns.
        auto [tx, rx] = unbounded_channel<EngineCommand>();
        { auto gone = std::move(tx); }
        bool obs_ran = false;
        RecordingFlag flag = make_recording_flag();
        // The encoder list and the OBS callback are supplied per case, so the choice is checked
        // without real hardware or OBS.
        run_clip_engine(EngineLinks{config, *flag, proxy, sessions, detector, desk, {}, {}, sleeper, home()}, rx, flag,
                        [&] { return c.encoders; },
                        [&](SharedConfig&, Receiver<EngineCommand>&, RecordingFlag, EventProxy&) { obs_ran = true; });
        EXPECT_EQ(obs_ran, c.obs);
    }
}

}  // namespace
}  // namespace tarvo
