/*
 * Drives the kill watcher turn by turn against a local fake site and a fake sleeper. Each test
 * then checks which kill requests went out, which clip commands reached the engine channel and
 * what the feed received. turn() advances the sleeper 2 s and calls game_watch_turn with one
 * GameWatchState and the links bundle. The hooks record process checks and feed lines so tests can
 * count them. The plain TEST blocks call take_kills_reply, take_due_kill_batch, process_check_due,
 * kills_wanted, SeenKills and kill_key directly.
 */
#include "engine/game_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_site.h"
#include "fakes/fake_sleeper.h"
#include "fakes/recording_proxy.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using nlohmann::json;
using test::FakeReply;

// One kill as the site reports it; kill_key over its four fields decides whether it was already
// seen.
json kill(int at, const std::string& victim, const std::string& weapon = "AK") {
    return {{"at", at}, {"victim", victim}, {"weapon", weapon}, {"distance", 12.5}};
}

// A reply holding the site's time mark `now` and its kill list.
json kills_reply(int64_t now, std::vector<json> kills) { return {{"now", now}, {"kills", kills}}; }

// The watcher against the fake site, with a simulated clock, the game
// running, the engine recording and automatic kill clips on.
class GameWatcherTest : public test::TempHomeTest {
public:
    // Points the API at the fake site, then sets the token, automatic clips and game process under
    // the config lock. The hooks answer process checks from game_running and record each name
    // asked.
    GameWatcherTest() {
        env_.set("TARVO_STUDIO_API", site.api_base());
        std::lock_guard lock(config->mutex());
        config->locked().token = "tok";
        config->locked().auto_kill = true;
        config->locked().game_process = "skarnel";
        recording->store(true);
        hooks.process_running = [this](std::string_view name) {
            checked.emplace_back(name);
            return game_running;
        };
        hooks.feed_wanted = [this] { return feed; };
        hooks.push_feed = [this](std::string v, std::string w) { feed_lines.push_back(v + "/" + w); };
    }

    // The fake site must be listening before any turn runs.
    void SetUp() override { TARVO_REQUIRE_PEER(site.running(), "fake site on 127.0.0.1"); }

    // One turn after a 2-s wait (plus `extra` more).
    void turn(std::chrono::milliseconds extra = std::chrono::milliseconds(0)) {
        sleeper.advance(std::chrono::seconds(2) + extra);
        game_watch_turn(state, links);
    }

    // Drains every queued engine command; each must be a SaveClip, since std::get throws on any
    // other kind.
    std::vector<engine_cmd::SaveClip> clips() {
        std::vector<engine_cmd::SaveClip> out;
        EngineCommand cmd;
        while (rx.try_recv(cmd) == RecvStatus::Ok) out.push_back(std::get<engine_cmd::SaveClip>(cmd));
        return out;
    }

    // The since parameter of every kill request so far, "?" where a request lacked it.
    std::vector<std::string> sinces() {
        std::vector<std::string> out;
        for (const auto& r : site.requests("GET /clipper/kills")) out.push_back(r.param("since").value_or("?"));
        return out;
    }

    test::FakeSite site;
    SharedConfigPtr config = std::make_shared<SharedConfig>(default_config());
    RecordingFlag recording = make_recording_flag();
    test::RecordingProxy proxy;
    test::FakeSleeper sleeper;
    std::pair<Sender<EngineCommand>, Receiver<EngineCommand>> channel = unbounded_channel<EngineCommand>();
    Sender<EngineCommand>& tx = channel.first;
    Receiver<EngineCommand>& rx = channel.second;
    GameWatchHooks hooks;
    bool game_running = true;
    bool feed = false;
    std::vector<std::string> checked;
    std::vector<std::string> feed_lines;
    GameWatchState state;
    // Declared after everything it refers to, so those members exist when links is built.
    GameWatchLinks links{proxy, tx, *config, *recording, hooks, sleeper};
};

// since starts at 0 and then becomes each reply's now minus one (100 → 99, 104 → 103, 107 → 106,
// 109 → 108). The newest kill is asked for again and dropped as seen. Baseline kills are only
// remembered, so old3 coming back makes nothing.
TEST_F(GameWatcherTest, BaselineIsOnlyRememberedAndTwoKillsMakeOneClip) {
    feed = true;
    site.script("GET /clipper/kills",
                {FakeReply::json(kills_reply(100, {kill(1, "old1"), kill(2, "old2"), kill(3, "old3")})),
                 // a repeat of a baseline kill and the first new kill
                 FakeReply::json(kills_reply(104, {kill(3, "old3"), kill(103, "Bob")})),
                 // the one-unit overlap repeats Bob; Eve is new 3 s after him
                 FakeReply::json(kills_reply(107, {kill(103, "Bob"), kill(106, "Eve")})),
                 FakeReply::json(kills_reply(109, {})), FakeReply::json(kills_reply(111, {}))});

    turn();  // baseline
    EXPECT_TRUE(feed_lines.empty());
    turn();  // Bob at t0
    turn(std::chrono::seconds(1));  // Eve at t0 + 3 s
    turn();  // t0 + 5 s: 2 s after Eve, still collecting
    EXPECT_TRUE(clips().empty());
    turn();  // t0 + 7 s: 4 s after Eve
    // Eve came at t0 + 3 s and this turn is t0 + 7 s: 4 s without a new kill closes the batch.
    auto sent = clips();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].trigger, "kill");
    ASSERT_EQ(sent[0].kills.size(), 2u);
    EXPECT_EQ(sent[0].kills[0], kill(103, "Bob"));
    EXPECT_EQ(sent[0].kills[1], kill(106, "Eve"));
    EXPECT_EQ(feed_lines, (std::vector<std::string>{"Bob/AK", "Eve/AK"}));
    EXPECT_EQ(sinces(), (std::vector<std::string>{"0", "99", "103", "106", "108"}));
    EXPECT_NE(test::read_file(data() / "tarvostudio.log").find("Clip auto : 2 kill(s)"), std::string::npos);
}

// Kills arrive every 2 s, so the 4-s quiet rule never fires and only the 12-s limit does.
TEST_F(GameWatcherTest, KillsWithoutPauseAreSentOnceTheBatchIsTwelveSecondsOld) {
    std::vector<FakeReply> replies{FakeReply::json(kills_reply(10, {}))};
    for (int i = 1; i <= 8; ++i) replies.push_back(FakeReply::json(kills_reply(10 + i, {kill(100 + i, "v")})));
    site.script("GET /clipper/kills", replies);

    turn();
    std::vector<size_t> sent_at;
    for (int i = 1; i <= 8; ++i) {
        turn();
        for (const auto& c : clips()) sent_at.push_back(c.kills.size());
    }
    // First kill at turn 2; 12 s later (turn 8) the batch of 7 goes, then a
    // new batch starts with the next kill.
    EXPECT_EQ(sent_at, std::vector<size_t>{7});
    // The kill of turn 9 opened the new batch.
    EXPECT_EQ(state.pending.size(), 1u);
}

// The second reply has no now, so since must stay 49 and the third request asks from 49 again,
// finding a already seen. Only a request with since -1 would get the history holding the kill at
// -5.
TEST_F(GameWatcherTest, ReplyWithoutTimeMarkDoesNotReplayHistory) {
    // The site lists every kill after `since`; its history holds two old kills.
    int replies = 0;
    site.handle("GET /clipper/kills", [&replies](const test::RecordedRequest& r) {
        ++replies;
        if (replies == 2) return FakeReply::json(json{{"kills", json::array()}});
        if (r.param("since") == "-1") return FakeReply::json(kills_reply(60, {kill(-5, "ancient"), kill(1, "a")}));
        return FakeReply::json(kills_reply(50, {kill(1, "a")}));
    });
    // Turns 3 s apart; eight of them pass the 12-s batch limit, so any pending kill would have
    // been sent.
    for (int i = 0; i < 8; ++i) turn(std::chrono::seconds(1));
    EXPECT_TRUE(clips().empty());
    EXPECT_TRUE(state.pending.empty());
    auto asked = sinces();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[1], "49");
    EXPECT_EQ(asked[2], "49");
}

// Each 401 reports Unlinked once and the 500 reports nothing; none of the failed replies moves
// since from 49.
TEST_F(GameWatcherTest, UnauthorizedPostsUnlinkedOnEveryPollAndKeepsSince) {
    site.script("GET /clipper/kills",
                {FakeReply::json(kills_reply(50, {})), FakeReply::json(json{{"message", "no"}}, 401),
                 FakeReply::json(json{{"message", "no"}}, 401), FakeReply::json(json{{"message", "x"}}, 500)});
    turn();
    turn();
    turn();
    turn();
    EXPECT_EQ(proxy.of<ev::Unlinked>().size(), 2u);
    EXPECT_EQ(sinces(), (std::vector<std::string>{"0", "49", "49", "49"}));
    ASSERT_FALSE(site.requests("GET /clipper/kills").empty());
    EXPECT_EQ(site.requests("GET /clipper/kills")[0].header("Authorization"), "Bearer tok");
}

// Each case blocks one condition kills_wanted checks; while blocked, no request goes out and since
// returns to 0.
TEST_F(GameWatcherTest, NoPollResetsTheBaseline) {
    struct Case {
        const char* name;
        std::function<void(GameWatcherTest&)> block;
    };
    std::vector<Case> cases{
        {"no token", [](GameWatcherTest& t) { t.config->locked().token.clear(); }},
        {"not recording", [](GameWatcherTest& t) { t.recording->store(false); }},
        {"no clips and no feed", [](GameWatcherTest& t) { t.config->locked().auto_kill = false; }},
        {"game closed", [](GameWatcherTest& t) { t.game_running = false; }},
    };
    // Takes the config lock itself, so it runs outside the block's locked scope.
    auto restore = [this] {
        std::lock_guard lock(config->mutex());
        config->locked().token = "tok";
        config->locked().auto_kill = true;
        recording->store(true);
        game_running = true;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site.clear_requests();
        state = GameWatchState{};
        restore();
        site.script("GET /clipper/kills", {FakeReply::json(kills_reply(50, {kill(1, "a")})),
                                           FakeReply::json(kills_reply(60, {kill(1, "a"), kill(2, "b")}))});
        // The first reply, now 50, is the baseline.
        turn();
        {
            std::lock_guard lock(config->mutex());
            c.block(*this);
        }
        turn(std::chrono::seconds(16));  // past the next process check
        EXPECT_EQ(state.since, 0);
        EXPECT_EQ(site.requests("GET /clipper/kills").size(), 1u);
        // Back on: the next reply is a baseline again, so b makes no clip.
        restore();
        // This request starts again from since 0, so its reply is a baseline that only remembers a
        // and b.
        turn(std::chrono::seconds(16));
        turn(std::chrono::seconds(10));
        EXPECT_TRUE(state.pending.empty());
        EXPECT_TRUE(clips().empty());
        EXPECT_EQ(site.requests("GET /clipper/kills").size(), 3u);
    }
}

// A check is due only once more than 15 s have passed since the last one, so the 2-s steps after
// the check at 2 s first qualify at 18 s.
TEST_F(GameWatcherTest, ProcessIsCheckedAtMostEveryFifteenSeconds) {
    game_running = false;
    for (int i = 0; i < 9; ++i) turn();  // 18 s
    EXPECT_EQ(checked.size(), 2u);       // at 2 s and at 18 s
    EXPECT_TRUE(site.requests("GET /clipper/kills").empty());
    game_running = true;
    for (int i = 0; i < 8; ++i) turn();  // the next check comes 16 s later
    EXPECT_EQ(checked.size(), 3u);
    EXPECT_EQ(site.requests("GET /clipper/kills").size(), 1u);
    EXPECT_NE(test::read_file(data() / "tarvostudio.log").find("Skarnel détecté"), std::string::npos);
}

// With auto_kill off, kills still reach the feed. A victim that is not a string, or a kill that is
// not an object, shows as "?" with an empty weapon, and no clip is ever sent.
TEST_F(GameWatcherTest, FeedWithoutAutoKillAndOddKills) {
    {
        std::lock_guard lock(config->mutex());
        config->locked().auto_kill = false;
    }
    feed = true;
    json odd_victim = {{"at", 5}, {"victim", 7}};
    json not_object = json("bare");
    site.script("GET /clipper/kills",
                {FakeReply::json(kills_reply(100, {})),
                 FakeReply::json(kills_reply(102, {kill(4, "Zed", "M4"), odd_victim, not_object}))});
    turn();
    turn();
    EXPECT_EQ(feed_lines, (std::vector<std::string>{"Zed/M4", "?/", "?/"}));
    turn(std::chrono::seconds(20));
    EXPECT_TRUE(clips().empty());
}

// The scene must equal "game" exactly, letter case included.
TEST(KillFeedWantedTest, OnlyLiveOnTheGameSceneWithTheFeedOn) {
    struct Case {
        bool live;
        const char* scene;
        bool feed_on;
        bool want;
    };
    const Case cases[] = {
        {true, "game", true, true},   {false, "game", true, false}, {true, "desk", true, false},
        {true, "Game", true, false},  {true, "game", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scene) + (c.live ? " live" : "") + (c.feed_on ? " feed" : ""));
        EXPECT_EQ(kill_feed_wanted(c.live, c.scene, c.feed_on), c.want);
    }
}

// Keys leave oldest first by insertion, and a repeat insert refreshes nothing. So "d" evicts "a",
// leaving b, c, d, and inserting "a" again then evicts "b".
TEST(SeenKillsTest, ForgetsOnlyTheOldestKeysPastItsCapacity) {
    SeenKills seen(3);
    EXPECT_TRUE(seen.insert("a"));
    EXPECT_FALSE(seen.insert("a"));
    EXPECT_TRUE(seen.insert("b"));
    EXPECT_TRUE(seen.insert("c"));
    EXPECT_TRUE(seen.insert("d"));  // "a" goes
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen.insert("b"));
    EXPECT_FALSE(seen.insert("d"));
    EXPECT_TRUE(seen.insert("a"));
}

// Fields go in the order at, victim, weapon, distance; a missing field, or a kill that is not an
// object, writes null.
TEST(KillKeyTest, WritesEachFieldAsCompactJson) {
    EXPECT_EQ(kill_key(json{{"at", 12}, {"victim", "Bo"}, {"weapon", "AK"}, {"distance", 3}}), "12|\"Bo\"|\"AK\"|3");
    EXPECT_EQ(kill_key(json{{"victim", "Bo"}}), "null|\"Bo\"|null|null");
    EXPECT_EQ(kill_key(json::array({1, 2})), "null|null|null|null");
}

// since 0 marks a baseline. now becomes since as now − 1 only when it is a number that fits int64.
// A reply that is not an object changes nothing, and kills that are not a list add none while the
// mark is still taken. first_kill takes the given time, 7,000, once the batch holds kills.
TEST(KillsReplyTest, NewKillsBecomeFeedLinesAndJoinTheBatch) {
    const json seen_kill = kill(1, "Ann");
    const json odd_kill = {{"at", 3}, {"victim", 42}};
    struct Case {
        const char* what;
        int64_t since;
        json reply;
        bool feed, auto_kill;
        std::vector<KillFeedEntry> lines;
        std::size_t pending;
        int64_t since_after;
    };
    const Case cases[] = {
        {"baseline: only remembered", 0, kills_reply(100, {kill(2, "Bo")}), true, true, {}, 0, 99},
        {"a seen kill is not new", 50, kills_reply(100, {seen_kill, kill(2, "Bo", "M4")}), true, true,
         {{"Bo", "M4"}}, 1, 99},
        {"feed only", 50, kills_reply(100, {kill(2, "Bo")}), true, false, {{"Bo", "AK"}}, 0, 99},
        {"clips only", 50, kills_reply(100, {kill(2, "Bo"), kill(3, "Cy")}), false, true, {}, 2, 99},
        {"odd fields", 50, kills_reply(100, {odd_kill, json("not a kill")}), true, false, {{"?", ""}, {"?", ""}}, 0, 99},
        {"no time mark keeps since", 50, json{{"kills", {kill(2, "Bo")}}}, true, false, {{"Bo", "AK"}}, 0, 50},
        {"a mark past 64 bits keeps since", 50, json{{"now", 18446744073709551615ull}, {"kills", json::array()}}, true,
         true, {}, 0, 50},
        {"a mark that is not a number", 50, json{{"now", "100"}, {"kills", json::array()}}, true, true, {}, 0, 50},
        {"kills that are not a list", 50, json{{"now", 100}, {"kills", kill(2, "Bo")}}, true, true, {}, 0, 99},
        {"a reply that is not an object", 50, json::array({kill(2, "Bo")}), true, true, {}, 0, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GameWatchState state;
        state.since = c.since;
        state.seen.insert(kill_key(seen_kill));
        EXPECT_EQ(take_kills_reply(state, c.reply, c.feed, c.auto_kill, 7'000), c.lines);
        EXPECT_EQ(state.pending.size(), c.pending);
        EXPECT_EQ(state.since, c.since_after);
        EXPECT_EQ(state.first_kill, c.pending ? std::optional<int64_t>(7'000) : std::nullopt);
    }
}

// Due at last + 4,000 or first + 12,000, whichever comes first: first and last at 1,000 give
// 5,000; last at 12,500 would give 16,500, but the first kill makes it due at 13,000.
TEST(KillBatchTest, DueFourSecondsAfterTheLastKillOrTwelveAfterTheFirst) {
    struct Case {
        std::optional<int64_t> first, last;
        int64_t now;
        bool due;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 60'000, false},
        {1'000, 1'000, 4'999, false},
        {1'000, 1'000, 5'000, true},
        {1'000, 12'500, 12'999, false},
        {1'000, 12'500, 13'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "now " << c.now << ", last " << c.last.value_or(-1));
        GameWatchState state;
        state.first_kill = c.first;
        state.last_kill = c.last;
        if (c.first) state.pending = {kill(1, "Ann"), kill(2, "Bo")};
        auto batch = take_due_kill_batch(state, c.now);
        ASSERT_EQ(batch.has_value(), c.due);
        if (!c.due) {
            EXPECT_EQ(state.first_kill, c.first) << "the batch waits";
            continue;
        }
        EXPECT_EQ(batch->size(), 2u);
        EXPECT_TRUE(state.pending.empty());
        EXPECT_FALSE(state.first_kill || state.last_kill) << "the next kill starts a new batch";
        EXPECT_FALSE(take_due_kill_batch(state, c.now + 60'000)) << "sent once";
    }
}

// A check is due on the first turn or more than 15,000 after the last, so 25,000 is not due and
// 25,001 is. Kills are wanted only when linked, running and recording, with the feed or clips on.
TEST(GameWatchTurnTest, WhenToLookAndWhenToAsk) {
    GameWatchState state;
    EXPECT_TRUE(process_check_due(state, 0)) << "the first turn looks";
    state.last_process_check = 10'000;
    EXPECT_FALSE(process_check_due(state, 25'000));
    EXPECT_TRUE(process_check_due(state, 25'001));

    struct Case {
        bool linked, feed, auto_kill, running, recording, want;
    };
    const Case cases[] = {
        {true, true, true, true, true, true},     {true, false, true, true, true, true},
        {true, true, false, true, true, true},    {true, false, false, true, true, false},
        {false, true, true, true, true, false},   {true, true, true, false, true, false},
        {true, true, true, true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kills_wanted(c.linked, c.feed, c.auto_kill, c.running, c.recording), c.want)
            << c.linked << c.feed << c.auto_kill << c.running << c.recording;
    }
}

}  // namespace
}  // namespace tarvo
