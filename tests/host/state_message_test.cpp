/*
 * Tests state_message, which turns StateInputs into the JSON state object sent to the page, and
 * push_state, which builds and sends that object from a live context. A golden string pins the
 * exact serialised bytes, and table tests check the countdown, the clamps and the flags. A probe
 * window records which mutexes are held at build time and at push time. page_message_text is also
 * checked for repairing invalid UTF-8.
 */
#include "host/state_message.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>

#include "host/page_messages.h"
#include "loop_fixture.h"

namespace tarvo {
namespace {

// Baseline for every test. clip_seconds 5 and stream_delay 999 come back changed in the golden
// output, which shows that they are clamped.
StateInputs fixed_state() {
    StateInputs in;
    in.config = default_config();
    in.config.token = "tok";
    in.config.name = "Kiro";
    in.config.hotkey = "F10";
    in.config.clip_seconds = 5;
    in.config.stream_delay = 999;
    in.config.engine = "obs";
    in.config.perf = "light";
    in.config.stream_quality = "1080p60";
    in.stream.login = "kiro";
    in.stream.phase = StreamPhase::Starting;
    in.stream.open = true;
    in.stream.info = {{"status", "approved"}, {"configured", true}};
    in.status_text = "Démarrage…";
    in.recording = true;
    in.clips = {{{"path", "/v/a.mp4"}, {"uploading", false}}};
    in.autostart = true;
    return in;
}

TEST(StateMessage, ByteForByte) {
    // Keys are in alphabetical order at every level, as nlohmann::json orders object keys.
    // clip_seconds 5 shows as 10, delay 999 as 300, and the token appears only as linked true.
    const std::string golden =
        R"({"account":{"linked":true,"name":"Kiro"},)"
        R"("clips":[{"path":"/v/a.mp4","uploading":false}],)"
        R"("hotkeys":["F8","F9","F10","F11"],)"
        R"("settings":{"auto_kill":true,"auto_upload":true,"autostart":true,"clip_seconds":10,"hotkey":"F10",)"
        R"("mic":true,"obs":true,"overlay":true,"perf":"light","reminders":true,"share_sessions":false},)"
        R"("status":{"ok":true,"text":"Démarrage…"},)"
        R"("stream":{"delay":300,"info":{"configured":true,"status":"approved"},"login":"kiro","open":true,)"
        R"("phase":"starting","quality":"1080p60","reconnecting":false,"starts_in":0},)"
        R"("type":"state","version":"1.7.1"})";
    EXPECT_EQ(page_message_text(state_message(fixed_state())), golden);
}

// A delayed live that is starting counts down, in whole seconds rounded up,
// to when it goes on the air; a live that lost its connection says so.
TEST(StateMessage, DelayedStartCountdownAndReconnection) {
    struct Case {
        const char* name;
        StreamPhase phase;
        std::optional<int64_t> on_air_at_ms;
        int64_t now_ms;
        bool reconnecting;
        uint32_t starts_in;
        bool shown_reconnecting;
    };
    // Traced: 31000 − 30999 leaves 1 ms, which rounds up to 1 s. At or past on_air_at_ms, with no
    // time set, or once live, starts_in is 0. The reconnecting flag is shown while Live but
    // dropped when Off.
    const Case cases[] = {
        {"30 s to go", StreamPhase::Starting, 31'000, 1'000, false, 30, false},
        {"a part of a second counts as one", StreamPhase::Starting, 31'000, 30'999, false, 1, false},
        {"past the time", StreamPhase::Starting, 31'000, 31'000, false, 0, false},
        {"no delay", StreamPhase::Starting, std::nullopt, 1'000, false, 0, false},
        {"already live", StreamPhase::Live, 31'000, 1'000, false, 0, false},
        {"live and reconnecting", StreamPhase::Live, std::nullopt, 1'000, true, 0, true},
        {"a stale flag once off", StreamPhase::Off, std::nullopt, 1'000, true, 0, false},
    };
    for (const Case& c : cases) {
        StateInputs in = fixed_state();
        in.stream.phase = c.phase;
        in.stream.on_air_at_ms = c.on_air_at_ms;
        in.stream.reconnecting = c.reconnecting;
        in.now_ms = c.now_ms;
        auto m = state_message(in);
        EXPECT_EQ(m["stream"]["starts_in"], c.starts_in) << c.name;
        EXPECT_EQ(m["stream"]["reconnecting"], c.shown_reconnecting) << c.name;
    }
}

TEST(StateMessage, ClampsAndFlags) {
    struct Case {
        uint32_t clip_seconds;
        uint32_t shown_seconds;
        std::string engine;
        bool obs;
        std::string token;
        bool linked;
    };
    // clip_seconds 5 is raised to 10, 1000 is lowered to 300 and 45 is kept. obs is true for "obs"
    // but false for "OBS" and "auto". An empty token reads as not linked.
    const Case cases[] = {
        {5, 10, "obs", true, "t", true},
        {1000, 300, "OBS", false, "", false},
        {45, 45, "auto", false, "t", true},
    };
    for (const auto& c : cases) {
        StateInputs in = fixed_state();
        in.config.clip_seconds = c.clip_seconds;
        in.config.engine = c.engine;
        in.config.token = c.token;
        auto m = state_message(in);
        EXPECT_EQ(m["settings"]["clip_seconds"], c.shown_seconds);
        EXPECT_EQ(m["settings"]["obs"], c.obs) << c.engine;
        EXPECT_EQ(m["account"]["linked"], c.linked);
    }
    StateInputs never_fetched = fixed_state();
    // A default StreamFields, as before any stream fetch, must give phase off, null info, no
    // countdown and no reconnecting flag.
    never_fetched.stream = StreamFields{};
    EXPECT_EQ(state_message(never_fetched)["stream"]["reconnecting"], false);
    EXPECT_EQ(state_message(never_fetched)["stream"]["starts_in"], 0);
    never_fetched.stream = StreamFields{};
    auto m = state_message(never_fetched);
    EXPECT_TRUE(m["stream"]["info"].is_null());
    EXPECT_EQ(m["stream"]["phase"], "off");
}

// Whether another thread finds the lock taken.
bool held_elsewhere(std::mutex& m) {
    // The probe runs on another thread because calling try_lock on a std::mutex the caller already
    // owns is undefined. std::launch::async forces that thread, and get() waits for its answer.
    return std::async(std::launch::async, [&m] {
               if (!m.try_lock()) return true;
               m.unlock();
               return false;
           }).get();
}

struct LocksSeen {
    bool config = false;
    bool stream = false;
};

// A window that notes, when a message arrives, which blocks are locked.
class LockProbeWindow final : public PageWindow {
public:
    LockProbeWindow(SharedConfigPtr config, StreamStatePtr stream) : config_(std::move(config)), stream_(std::move(stream)) {}
    uint64_t id() const override { return 7; }
    void present() override {}
    void push_to_page(const std::string& json_text) override {
        messages.push_back(nlohmann::json::parse(json_text));
        // This is sampled inside push_to_page, so true means push_state still held that lock while
        // pushing.
        at_push.push_back({held_elsewhere(config_->mutex()), held_elsewhere(stream_->mutex())});
    }
    // One entry per push: the parsed message and the lock state at that moment.
    std::vector<nlohmann::json> messages;
    std::vector<LocksSeen> at_push;

private:
    SharedConfigPtr config_;
    StreamStatePtr stream_;
};

// The message is one snapshot: the settings and the stream block stay locked
// from before the clip list is read until the message has been pushed.
class PushStateTest : public test::LoopTest {};

TEST_F(PushStateTest, BuildsAndPushesUnderBothLocks) {
    set_config([](Config& c) {
        c.name = "Kiro";
        c.token = "tok";
    });
    {
        // The stream block is written under its own mutex, the one push_state reads it under.
        std::lock_guard lock(stream->mutex());
        stream->locked().login = "kiro_tv";
        stream->locked().phase = StreamPhase::Live;
    }
    const std::string clip = make_clip("Skarnel 2026-01-02 10-11-12.mp4");
    std::vector<LocksSeen> at_autostart;
    // autostart_enabled is read while the message is built, so this hook samples both locks at
    // build time.
    ctx.services.autostart_enabled = [&] {
        at_autostart.push_back({held_elsewhere(config->mutex()), held_elsewhere(stream->mutex())});
        return true;
    };
    auto probe = std::make_unique<LockProbeWindow>(config, stream);
    LockProbeWindow* window = probe.get();
    // ctx now owns the window, and the raw pointer stays usable for inspection while ctx holds it.
    ctx.window = std::move(probe);

    push_state(ctx);

    ASSERT_EQ(window->messages.size(), 1u);
    const auto& m = window->messages[0];
    EXPECT_EQ(m["account"]["name"], "Kiro");
    EXPECT_EQ(m["stream"]["login"], "kiro_tv");
    EXPECT_EQ(m["stream"]["phase"], "live");
    EXPECT_EQ(m["settings"]["autostart"], true);
    ASSERT_EQ(m["clips"].size(), 1u);
    EXPECT_EQ(m["clips"][0]["path"], clip);
    ASSERT_EQ(at_autostart.size(), 1u);
    EXPECT_TRUE(at_autostart[0].config && at_autostart[0].stream) << "built after a lock was released";
    EXPECT_TRUE(window->at_push[0].config && window->at_push[0].stream) << "pushed after a lock was released";
    // Released afterwards.
    EXPECT_FALSE(held_elsewhere(config->mutex()));
    EXPECT_FALSE(held_elsewhere(stream->mutex()));
}

TEST_F(PushStateTest, ClosedWindowBuildsNothing) {
    int autostart_reads = 0;
    ctx.services.autostart_enabled = [&] {
        ++autostart_reads;
        return false;
    };
    // With no window, push_state must return before building anything, as the untouched counter
    // and the empty page messages show.
    ctx.window.reset();
    push_state(ctx);
    EXPECT_EQ(autostart_reads, 0);
    EXPECT_TRUE(page->messages.empty());
}

TEST(PageMessageText, InvalidTextIsRepairedNotThrown) {
    const std::string text = page_message_text(toast_message(std::string("bad \xff byte"), false));
    // The 0xff byte, invalid in UTF-8, comes back as U+FFFD (bytes EF BF BD) rather than raising.
    EXPECT_EQ(text, "{\"ok\":false,\"text\":\"bad \xef\xbf\xbd byte\",\"type\":\"toast\"}");
}

}  // namespace
}  // namespace tarvo
