/*
 * Tests the stream toggle, the start worker and the ping round against a fake site, a proxy that
 * records events, and a notifier that records texts. The fixture wires a StreamControl to one end
 * of an engine-command channel, to a shared StreamState, and to callbacks that count shown windows
 * and always name the game "Skarnel". Each test drives toggle_stream, stream_start_worker or
 * stream_ping_round, then checks the state snapshot, the commands read back from the channel, the
 * requests the site received, the proxy events and the notices. streamer_ready and
 * stream_delay_text are checked on their own, without the fixture.
 */
#include "site/stream_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "site_fixture.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using ::testing::ElementsAre;

// Builds info that streamer_ready accepts. Tests pass an empty text or null as the login to probe
// the login check alone.
nlohmann::json ready_info(nlohmann::json login = "kiro") {
    return {{"configured", true}, {"status", "approved"}, {"twitch", {{"login", std::move(login)}}}};
}

class StreamControlTest : public test::SiteTest {
protected:
    StreamControlTest() {
        // The sending end goes to the control and the receiving end stays with the test, so
        // next_command can read back every command the code under test sends.
        auto [tx, rx] = unbounded_channel<EngineCommand>();
        control.engine = std::move(tx);
        commands = std::move(rx);
        control.stream = stream;
        control.config = config;
        control.proxy = proxy;
        // Counts calls so tests can check that the settings window was asked for exactly once.
        control.show_main_window = [this] { ++windows_shown; };
        // Fixing the detected game makes the start request's body and the game field predictable,
        // whatever text is passed in.
        control.detect_game_name = [](std::string_view) { return std::string("Skarnel"); };
    }

    void set_info(nlohmann::json info) {
        // Writes go through the state's mutex, the same lock the code under test takes.
        std::lock_guard lock(stream->mutex());
        stream->locked().info = std::move(info);
    }
    StreamFields fields() { return stream->snapshot(); }
    // The next engine command, waiting a little for a worker.
    std::optional<EngineCommand> next_command(std::chrono::milliseconds wait = 5s) {
        EngineCommand c;
        // Every status other than Ok, a timeout included, becomes nullopt, so
        // EXPECT_FALSE(next_command(...)) asserts that no command came within the wait.
        if (commands.recv_timeout(wait, c) != RecvStatus::Ok) return std::nullopt;
        return c;
    }

    // Member initializers run before the constructor body, so this state already exists when the
    // constructor hands it to control.
    StreamStatePtr stream = std::make_shared<StreamState>();
    StreamControl control;
    Receiver<EngineCommand> commands;
    int windows_shown = 0;
};

TEST(StreamReady, NeedsConfiguredApprovedAndATwitchLogin) {
    struct Case {
        const char* label;
        nlohmann::json info;
        bool ready;
    };
    // The cases show the rules: configured must be the boolean true, not the text "true"; status
    // must be "approved"; twitch must be an object whose login is text. An empty login still
    // counts as ready.
    const Case cases[] = {
        {"ready", ready_info(), true},
        {"empty login counts", ready_info(""), true},
        {"never fetched", nullptr, false},
        {"configured missing", {{"status", "approved"}, {"twitch", {{"login", "k"}}}}, false},
        {"configured as text", {{"configured", "true"}, {"status", "approved"}, {"twitch", {{"login", "k"}}}}, false},
        {"pending", {{"configured", true}, {"status", "pending"}, {"twitch", {{"login", "k"}}}}, false},
        {"no twitch object", {{"configured", true}, {"status", "approved"}, {"twitch", "kiro"}}, false},
        {"login not a text", ready_info(nullptr), false},
    };
    for (const auto& c : cases) EXPECT_EQ(streamer_ready(c.info), c.ready) << c.label;
}

// A token is set but the status is pending. The toggle opens the settings and shows the window
// once, and the phase stays Off. It also fetches GET /stream/state once and forwards a StreamInfo
// event. No start request and no engine command follow.
TEST_F(StreamControlTest, NotReadyOpensTheStreamSettingsAndRefreshes) {
    set_token("tok");
    set_info({{"configured", true}, {"status", "pending"}});
    toggle_stream(control, true);
    EXPECT_TRUE(fields().open);
    EXPECT_EQ(fields().phase, StreamPhase::Off);
    EXPECT_EQ(windows_shown, 1);
    ASSERT_TRUE(site.wait_for("GET /stream/state", 1));
    ASSERT_TRUE(proxy->wait_for(1));
    EXPECT_TRUE(std::holds_alternative<ev::StreamInfo>(proxy->events()[0]));
    EXPECT_TRUE(site.requests("POST /stream/start").empty());
    EXPECT_FALSE(next_command(100ms));
}

// No set_token here, so even info that passes streamer_ready leads to the settings rather than a
// start.
TEST_F(StreamControlTest, WithoutTokenEvenReadyInfoOpensTheSettings) {
    set_info(ready_info());
    toggle_stream(control, true);
    EXPECT_TRUE(fields().open);
    EXPECT_EQ(windows_shown, 1);
    EXPECT_EQ(fields().phase, StreamPhase::Off);
}

// The setting asks for 1080p60 with a 125 s delay, and the site answers with max_quality 720p60.
// The command must carry 720p60 and 125. The notice text reads 125 s as 2 × 60 + 5, which gives "2
// min 5 s".
TEST_F(StreamControlTest, ReadyStartsAtTheSiteThenTheEngine) {
    set_token("tok");
    {
        std::lock_guard lock(config->mutex());
        config->locked().stream_quality = "1080p60";
        config->locked().stream_delay = 125;
    }
    set_info(ready_info());
    site.reply("POST /stream/start", FakeReply::json({{"rtmp", "rtmp://ingest/live"},
                                                       {"key", "k-1"},
                                                       {"login", "kiro"},
                                                       {"max_quality", "720p60"}}));
    toggle_stream(control, false);
    EXPECT_EQ(fields().phase, StreamPhase::Starting);

    auto command = next_command();
    ASSERT_TRUE(command);
    auto* start = std::get_if<engine_cmd::StartStream>(&*command);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->rtmp, "rtmp://ingest/live");
    EXPECT_EQ(start->key, "k-1");
    EXPECT_EQ(start->quality, "720p60") << "the site's cap wins over the setting";
    EXPECT_EQ(start->delay_s, 125u);

    auto posts = site.requests("POST /stream/start");
    ASSERT_EQ(posts.size(), 1u);
    // The start request's body holds only the game from detect_game_name.
    EXPECT_EQ(posts[0].json_body(), nlohmann::json({{"game", "Skarnel"}}));
    EXPECT_EQ(fields().login, "kiro");
    EXPECT_EQ(fields().game, "Skarnel");
    EXPECT_EQ(fields().phase, StreamPhase::Starting) << "live only once the engine says so";
    // The notice follows the engine command on the worker thread.
    for (int i = 0; i < 200 && notifier.texts().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_THAT(notifier.texts(), ElementsAre("Live en différé : il démarre sur Twitch dans 2 min 5 s."));
}

TEST_F(StreamControlTest, SecondToggleBeforeTheReplyCancels) {
    set_token("tok");
    set_info(ready_info());
    // The reply is held back for 400 ms, so the second toggle lands while the start request is
    // still pending.
    site.reply("POST /stream/start", FakeReply::json({{"rtmp", "r"}, {"key", "k"}}).after(400ms));
    toggle_stream(control, true);
    EXPECT_EQ(fields().phase, StreamPhase::Starting);
    toggle_stream(control, true);
    EXPECT_EQ(fields().phase, StreamPhase::Off);

    auto first = next_command();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<engine_cmd::StopStream>(*first));
    ASSERT_TRUE(site.wait_for("POST /stream/stop", 1));
    // Even once the delayed reply arrives, a cancelled start must send no StartStream and forward
    // no proxy event.
    EXPECT_FALSE(next_command(300ms)) << "no StartStream after a cancel";
    EXPECT_TRUE(proxy->events().empty());
}

// While Live, a toggle only sends StopStream. The phase does not change on its own.
TEST_F(StreamControlTest, LiveToggleOnlyAsksTheEngineToStop) {
    {
        std::lock_guard lock(stream->mutex());
        stream->locked().phase = StreamPhase::Live;
    }
    toggle_stream(control, true);
    auto command = next_command(100ms);
    ASSERT_TRUE(command);
    EXPECT_TRUE(std::holds_alternative<engine_cmd::StopStream>(*command));
    EXPECT_EQ(fields().phase, StreamPhase::Live);
}

TEST_F(StreamControlTest, ObsEngineWithoutAGameOnlyNotifies) {
    set_token("tok");
    set_info(ready_info());
    {
        std::lock_guard lock(config->mutex());
        config->locked().engine = "obs";
    }
    // With the obs engine and no third argument, the toggle only gives the kLaunchGameFirst
    // notice: no request, no command.
    toggle_stream(control, false);
    EXPECT_EQ(fields().phase, StreamPhase::Off);
    EXPECT_THAT(notifier.texts(), ElementsAre(kLaunchGameFirst));
    EXPECT_FALSE(next_command(200ms));
    EXPECT_TRUE(site.requests("POST /stream/start").empty());
}

TEST_F(StreamControlTest, ObsEngineNotReadySaysWhatOBSReported) {
    set_token("tok");
    set_info(ready_info());
    {
        std::lock_guard lock(config->mutex());
        config->locked().engine = "obs";
    }
    // The game runs, but OBS refused the password: that is what the user must hear.
    toggle_stream(control, false, "OBS : Mot de passe OBS refusé");
    toggle_stream(control, false, "OBS : Active le tampon de relecture dans OBS (Paramètres → Sortie)");
    EXPECT_EQ(fields().phase, StreamPhase::Off);
    EXPECT_THAT(notifier.texts(), ElementsAre("OBS : Mot de passe OBS refusé",
                                              "OBS : Active le tampon de relecture dans OBS (Paramètres → Sortie)"));
    EXPECT_FALSE(next_command(200ms));
    EXPECT_TRUE(site.requests("POST /stream/start").empty());
}

TEST_F(StreamControlTest, StartFailures) {
    set_token("tok");
    {
        std::lock_guard lock(stream->mutex());
        // The worker is called directly with the phase already at Starting, as a toggle would
        // leave it. Its events are therefore checked as soon as it returns.
        stream->locked().phase = StreamPhase::Starting;
    }
    // A 401 gives a fixed failure text followed by an Unlinked event.
    site.reply("POST /stream/start", FakeReply::json({}, 401));
    stream_start_worker(*config, *stream, "g", control.engine, *proxy);
    auto events = proxy->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<ev::StreamStartFailed>(events[0]).text, "Appli non liée. Relie ton compte Steam.");
    EXPECT_TRUE(std::holds_alternative<ev::Unlinked>(events[1]));

    // A 403 that carries a message uses that message as the failure text and adds no Unlinked
    // event, so the count goes from 2 to 3 events. Neither failure sends an engine command.
    site.reply("POST /stream/start", FakeReply::json({{"message", "Accès refusé"}}, 403));
    stream_start_worker(*config, *stream, "g", control.engine, *proxy);
    ASSERT_EQ(proxy->events().size(), 3u);
    EXPECT_EQ(std::get<ev::StreamStartFailed>(proxy->events()[2]).text, "Accès refusé");
    EXPECT_FALSE(next_command(50ms));
}

TEST_F(StreamControlTest, DelayNoticeAndCap) {
    struct Case {
        uint32_t setting;
        std::string engine;
        uint32_t sent;
        std::vector<std::string> notices;
    };
    // Each case gives the delay setting, the engine, the delay the command must carry, and the
    // notices. A delay of 0 gives no notice. A delay of 900 is capped to 300 ("5 min"). The obs
    // engine passes its 120 s delay on but gets no notice.
    const Case cases[] = {
        {0, "auto", 0, {}},
        {45, "auto", 45, {"Live en différé : il démarre sur Twitch dans 45 s."}},
        {60, "auto", 60, {"Live en différé : il démarre sur Twitch dans 1 min."}},
        {900, "auto", 300, {"Live en différé : il démarre sur Twitch dans 5 min."}},
        {120, "obs", 120, {}},
    };
    set_token("tok");
    for (const auto& c : cases) {
        // Each case reads its notices from its own recorder, so notices from earlier cases are not
        // counted.
        test::RecordingNotifier notices;
        {
            std::lock_guard lock(config->mutex());
            config->locked().stream_delay = c.setting;
            config->locked().engine = c.engine;
            config->locked().stream_quality = "1080p60";
        }
        {
            std::lock_guard lock(stream->mutex());
            stream->locked().phase = StreamPhase::Starting;
            // Cleared so that a value left by the previous case cannot satisfy this case's check.
            stream->locked().on_air_at_ms.reset();
        }
        // Only the events this case adds are checked against this count.
        const size_t refreshes = proxy->events().size();
        // Dividing the 100 ns ticks by 10,000 gives milliseconds. Taking the time before and after
        // the call brackets on_air_at_ms: for 45 s it must lie between before + 45000 and after +
        // 45000.
        const int64_t before = monotonic_100ns() / 10'000;
        stream_start_worker(*config, *stream, "g", control.engine, *proxy);
        const int64_t after = monotonic_100ns() / 10'000;
        auto command = next_command(100ms);
        ASSERT_TRUE(command) << c.setting;
        EXPECT_EQ(std::get<engine_cmd::StartStream>(*command).delay_s, c.sent) << c.setting;
        EXPECT_EQ(std::get<engine_cmd::StartStream>(*command).quality, "1080p60") << "the fake site caps at 1080p60";
        EXPECT_EQ(notices.texts(), c.notices) << c.setting;
        // The page counts down to the time the notice announces, and is told.
        const auto on_air = fields().on_air_at_ms;
        // The on-air time is set exactly when a notice is given, and exactly one RefreshState
        // event comes with it.
        EXPECT_EQ(on_air.has_value(), !c.notices.empty()) << c.setting;
        if (on_air) {
            EXPECT_GE(*on_air, before + int64_t{c.sent} * 1000) << c.setting;
            EXPECT_LE(*on_air, after + int64_t{c.sent} * 1000) << c.setting;
            ASSERT_EQ(proxy->events().size(), refreshes + 1) << c.setting;
            EXPECT_TRUE(std::holds_alternative<ev::RefreshState>(proxy->events().back())) << c.setting;
        } else {
            EXPECT_EQ(proxy->events().size(), refreshes) << c.setting;
        }
    }
}

TEST_F(StreamControlTest, PingOnlyWhileLiveAndStopsOnlyOnTrue) {
    set_token("tok");
    // With the phase Off, no ping is sent.
    stream_ping_round(*config, *stream, *proxy);
    EXPECT_TRUE(site.requests("POST /stream/ping").empty()) << "phase off";

    {
        std::lock_guard lock(stream->mutex());
        stream->locked().phase = StreamPhase::Live;
        stream->locked().game = "Skarnel";
    }
    // Three scripted replies, one per round. stop given as the text "true" is ignored. stop true
    // without a message stops with kStreamCutBySite. stop true with a message stops with that
    // message.
    site.script("POST /stream/ping", {FakeReply::json({{"stop", "true"}, {"message", "x"}}),
                                      FakeReply::json({{"stop", true}}),
                                      FakeReply::json({{"stop", true}, {"message", "Fin du créneau"}})});
    stream_ping_round(*config, *stream, *proxy);
    EXPECT_TRUE(proxy->events().empty()) << "a text \"true\" does not stop";
    stream_ping_round(*config, *stream, *proxy);
    stream_ping_round(*config, *stream, *proxy);
    auto stopped = proxy->of<ev::StreamStopped>();
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_EQ(stopped[0].text, kStreamCutBySite);
    EXPECT_EQ(stopped[1].text, "Fin du créneau");
    // Each ping's body carries the game held in the stream state.
    EXPECT_EQ(site.requests("POST /stream/ping")[0].json_body(), nlohmann::json({{"game", "Skarnel"}}));
}

// Under a minute gives seconds only, whole minutes give minutes only, and the rest gives both: 125
// becomes "2 min 5 s".
TEST(StreamDelayText, SecondsMinutesOrBoth) {
    EXPECT_EQ(stream_delay_text(45), "45 s");
    EXPECT_EQ(stream_delay_text(60), "1 min");
    EXPECT_EQ(stream_delay_text(125), "2 min 5 s");
    EXPECT_EQ(stream_delay_text(300), "5 min");
}

}  // namespace
}  // namespace tarvo
