/*
 * Tests the hub poller, where hub_events_tick runs once per simulated second and reads live,
 * preview and scene toggles through HubPollerInputs callbacks bound to fixture fields. It checks
 * that the chat channel follows activity and the Twitch login, that the extra channel and the hub
 * relay follow the grade and the toggles, and that hub chat is polled every 3 s with a "since"
 * cursor and duplicates dropped. It also checks that events are polled every 30 s, with follower
 * alerts after a baseline, a single relink and the upcoming list. The pure helpers upcoming_label,
 * days_from_civil and take_events_reply are tested on their own.
 */
#include "site/hub_events.h"

#include <gtest/gtest.h>

#include <thread>

#include "chat/chat_state.h"
#include "fakes/scripted_irc_server.h"
#include "site_fixture.h"
#include "studio/channel_info.h"

namespace tarvo {
namespace {

using test::FakeReply;
using nlohmann::json;
using namespace std::chrono_literals;

class HubEventsTest : public test::SiteTest {
protected:
    void SetUp() override {
        // A chat thread left by an earlier test must end before the ring is reset, so the channel
        // is cleared, the thread awaited, and only then the state reset.
        test::SiteTest::SetUp();
        // The chat thread that the channel starts talks to a local server that never answers.
        env_.set("TARVO_STUDIO_CHAT", irc.address());
        env_.set("TZ", "UTC");
        chat_set_channel("");
        wait_chat_thread_end();
        chat_reset_for_tests();
        set_channel_info({});
        // The callbacks capture this, so a test can flip live, preview or toggles between turns
        // and the next tick sees the new value.
        inputs.live = [this] { return live; };
        inputs.preview_wanted = [this] { return preview; };
        inputs.scene = [this] { return toggles; };
        // Alerts are kept as "title : text", the form the expectations compare against.
        inputs.alert = [this](std::string title, std::string text) { alerts.push_back(title + " : " + text); };
    }
    void TearDown() override {
        chat_set_channel("");
        // The extra channel is cleared as well, since a test may have set it through the hub_tarvo
        // toggle.
        chat_set_extra_channel("");
        wait_chat_thread_end();
        chat_reset_for_tests();
        set_channel_info({});
    }
    static void wait_chat_thread_end() {
        // Polls every 5 ms for up to 10 s; the ASSERT then fails the test if the thread is still
        // alive.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (chat_client_state::thread_started() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_FALSE(chat_client_state::thread_started());
    }
    void set_info(json info) {
        // The poller reads info under the same mutex, so the fixture writes it under that lock
        // too.
        std::lock_guard lock(stream->mutex());
        stream->locked().info = std::move(info);
    }
    // n turns of the poller, one second apart.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            // The sleeper is advanced before each turn, so the poller's 3 s and 30 s intervals
            // count these one-second steps.
            sleeper.sleep_for(1s);
            hub_events_tick(state, *proxy, *stream, *config, inputs, sleeper);
        }
    }
    static std::vector<std::string> ring_texts() {
        std::vector<std::string> out;
        for (const ChatMessage& m : chat_recent(kChatRingSize)) out.push_back(m.text);
        return out;
    }
    // The mixed-case login "MoI" becomes the channel "moi", and the hub's "#TarvoTV" becomes the
    // extra channel "tarvotv".
    static json partner_info() {
        return {{"twitch", {{"login", "MoI"}, {"name", "Moi Le Streamer"}}},
                {"grade", true},
                {"hub", {{"twitch", "#TarvoTV"}, {"yt", true}, {"ig", true}}}};
    }

    test::ScriptedIrcServer irc;
    StreamStatePtr stream = std::make_shared<StreamState>();
    HubPollerInputs inputs;
    HubPollerState state;
    bool live = false;
    bool preview = false;
    HubToggles toggles;
    std::vector<std::string> alerts;
};

TEST_F(HubEventsTest, InactiveForMoreThan120sEmptiesTheChannel) {
    set_token("tok");
    set_info(partner_info());
    preview = true;
    ticks(1);
    EXPECT_EQ(chat_client_state::channel(), "moi");
    site.clear_requests();
    preview = false;
    // The count starts at the first inactive turn, so after 121 turns only 120 s have passed and
    // the channel stays; the 122nd turn makes it 121 s.
    ticks(121);  // the first inactive turn starts the count
    EXPECT_EQ(chat_client_state::channel(), "moi");
    ticks(1);
    EXPECT_EQ(chat_client_state::channel(), "");
    // Inactive turns send nothing to the site, not even the events poll.
    EXPECT_TRUE(site.requests().empty());

    // Without a login, being live is not enough.
    set_info({{"twitch", {{"login", 5}}}});
    live = true;
    chat_set_channel("moi");
    // A fresh state restarts the inactivity count, so 122 turns clear the channel again even
    // though live is true.
    state = {};
    ticks(122);
    EXPECT_EQ(chat_client_state::channel(), "");
    EXPECT_TRUE(site.requests().empty());
}

TEST_F(HubEventsTest, ChannelsFollowTheGradeAndTheScene) {
    set_token("tok");
    set_info(partner_info());
    live = true;
    ticks(1);
    EXPECT_EQ(chat_client_state::channel(), "moi");
    EXPECT_EQ(chat_client_state::extra_channel(), "") << "hub_tarvo off";
    EXPECT_EQ(get_channel_info().name, "Moi Le Streamer");
    toggles.hub_tarvo = true;
    ticks(1);
    EXPECT_EQ(chat_client_state::extra_channel(), "tarvotv");
    json no_grade = partner_info();
    no_grade["grade"] = false;
    no_grade["twitch"].erase("name");
    set_info(no_grade);
    toggles.hub_yt = toggles.hub_ig = true;
    ticks(5);
    EXPECT_EQ(chat_client_state::extra_channel(), "");
    EXPECT_TRUE(site.requests("GET /stream/hub").empty()) << "no grade, no relay";
    // Without "name" the display name falls back to the login as written, "MoI".
    EXPECT_EQ(get_channel_info().name, "MoI");
}

TEST_F(HubEventsTest, RelaysHubChatsWithoutDuplicates) {
    set_info(partner_info());
    live = true;
    // hub_tarvo off, YouTube and Instagram on; no token is set, yet the hub poll still runs.
    toggles = {false, true, true};
    // Of these eight entries only three reach the ring: the tarvo and fb sources are skipped, the
    // repeated id "a" is dropped, only the first of the two id-less lines is kept, and the
    // non-object is ignored.
    json first = {{"seq", 5},
                  {"msgs",
                   {{{"src", "yt"}, {"id", "a"}, {"name", "Zoé"}, {"text", "Hé @MOI <b>"}},
                    {{"src", "ig"}, {"id", "b"}, {"name", "Insta"}, {"text", "photo"}},
                    {{"src", "tarvo"}, {"id", "c"}, {"name", "T"}, {"text", "skip"}},
                    {{"src", "fb"}, {"id", "d"}, {"name", "F"}, {"text", "skip"}},
                    {{"src", "yt"}, {"id", "a"}, {"name", "Zoé"}, {"text", "dup"}},
                    {{"src", "yt"}, {"name", "NoId"}, {"text", "sans id 1"}},
                    {{"src", "yt"}, {"name", "NoId"}, {"text", "sans id 2"}},
                    "not an object"}}};
    site.script("GET /stream/hub", {FakeReply::json(first), FakeReply::json({{"seq", -1}, {"msgs", json::array()}}),
                                    FakeReply::json(first)});
    ticks(1);
    EXPECT_EQ(ring_texts(), (std::vector<std::string>{"Hé @MOI <b>", "photo", "sans id 1"}));
    ChatMessage zoe = chat_recent(kChatRingSize)[0];
    EXPECT_EQ(zoe.login, "zoé");
    EXPECT_EQ(zoe.name, "Zoé");
    // The mention comes from "@MOI" matching the login "moi" regardless of case.
    EXPECT_TRUE(zoe.mention);
    EXPECT_EQ(zoe.source, ChatSource::YouTube);
    EXPECT_EQ(zoe.color, chat_name_color(std::nullopt, "Zoé"));
    EXPECT_FALSE(chat_recent(kChatRingSize)[1].mention);

    ticks(2);
    // Polls happen on turns 1, 4 and 7, so after turn 3 there is still one request; turn 4 sends
    // since=5, and turn 7 sends since=5 again because the -1 reply left the cursor alone.
    EXPECT_EQ(site.requests("GET /stream/hub").size(), 1u) << "every 3 s";
    ticks(1);
    ticks(3);  // "seq" -1 keeps the cursor
    auto hub = site.requests("GET /stream/hub");
    ASSERT_EQ(hub.size(), 3u);
    EXPECT_EQ(hub[0].param("since"), "0");
    EXPECT_EQ(hub[1].param("since"), "5");
    EXPECT_EQ(hub[2].param("since"), "5");

    // YouTube off: its lines go and the cursor starts again.
    toggles.hub_yt = false;
    // Turn 10 sends the fourth request with since=0 and gets the first backlog again.
    ticks(3);
    EXPECT_EQ(ring_texts(), (std::vector<std::string>{"photo"}));
    hub = site.requests("GET /stream/hub");
    EXPECT_EQ(hub.back().param("since"), "0");
    // The same backlog again: YouTube is off, Instagram's line is known.
    EXPECT_EQ(ring_texts(), (std::vector<std::string>{"photo"}));
}

TEST_F(HubEventsTest, FollowerAlertsRelinkAndUpcomingStreams) {
    set_token("tok");
    set_info(partner_info());
    preview = true;
    // "start" counts minutes: 1200 gives 20:00 and 75 gives 01:15; a game that is not a string
    // shows as "".
    json next = json::array({{{"date", "2027-01-15"}, {"start", 1200}, {"game", "Skarnel"}},
                             {{"date", "2027-01-16"}, {"start", 75}},
                             {{"date", "2027-01-14"}, {"start", 0}, {"game", 3}}});
    site.script("GET /stream/events",
                {FakeReply::json({{"followers", {{{"name", "A"}, {"at", 100}}, {{"name", "B"}, {"at", 90}}}},
                                  {"relink", true},
                                  {"next", next}}),
                 FakeReply::json({{"followers",
                                   {{{"name", "D"}, {"at", 120}}, {{"name", "C"}, {"at", 110}}, {{"name", "A"}, {"at", 100}}}},
                                  {"relink", true}}),
                 FakeReply::json({{"message", "panne"}}, 500),
                 FakeReply::json({{"followers", {{{"name", "E"}, {"at", 120}}, {{"name", 7}, {"at", 121}}}},
                                  {"next", "none"}})});
    ticks(1);
    // A and B are only the baseline, with 100 as the newest.
    EXPECT_TRUE(alerts.empty()) << "the first reply only sets the baseline";
    auto raw = proxy->of<ev::PageRaw>();
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].message, json({{"type", "chat_relink"}}));
    ChannelInfo info = get_channel_info();
    ASSERT_EQ(info.upcoming.size(), 3u);
    EXPECT_EQ(info.upcoming[0].when, "Auj. 20:00");
    EXPECT_EQ(info.upcoming[0].game, "Skarnel");
    EXPECT_EQ(info.upcoming[1].when, "Demain 01:15");
    EXPECT_EQ(info.upcoming[2].when, "Jeu 00:00");
    EXPECT_EQ(info.upcoming[2].game, "");

    // Turns 2 to 30 send nothing; turn 31 gets the second reply, where C at 110 and D at 120 are
    // newer than 100 and alert oldest first.
    ticks(29);
    EXPECT_EQ(site.requests("GET /stream/events").size(), 1u) << "every 30 s";
    ticks(1);
    EXPECT_EQ(alerts, (std::vector<std::string>{"NOUVEAU FOLLOWER : C", "NOUVEAU FOLLOWER : D"}));
    EXPECT_EQ(proxy->of<ev::PageRaw>().size(), 1u) << "relink once per run";
    EXPECT_TRUE(get_channel_info().upcoming.empty()) << "no \"next\": an empty list";
    // Turn 61 gets the 500, and turn 91 gets E at 120, which is not newer than 120, and a follower
    // named 7 at 121, which alerts with an empty name.
    ticks(60);  // a failed reply, then one where 120 is not new
    EXPECT_EQ(alerts, (std::vector<std::string>{"NOUVEAU FOLLOWER : C", "NOUVEAU FOLLOWER : D", "NOUVEAU FOLLOWER : "}));
    EXPECT_EQ(site.requests("GET /stream/events").size(), 4u);
}

TEST_F(HubEventsTest, BaselineWaitsForASuccessfulReplyAndNeedsAToken) {
    set_info(partner_info());
    live = true;
    ticks(31);
    EXPECT_TRUE(site.requests("GET /stream/events").empty()) << "no token, no request";
    set_token("tok");
    // The 503 does not set the baseline, so X is the baseline and only Y alerts.
    site.script("GET /stream/events", {FakeReply::json({}, 503), FakeReply::json({{"followers", {{{"name", "X"}, {"at", 5}}}}}),
                                       FakeReply::json({{"followers", {{{"name", "Y"}, {"at", 6}}}}})});
    ticks(30);
    ticks(30);
    EXPECT_TRUE(alerts.empty()) << "the first successful reply is the baseline";
    ticks(30);
    EXPECT_EQ(alerts, (std::vector<std::string>{"NOUVEAU FOLLOWER : Y"}));
}

TEST(UpcomingLabel, DayWordsAndTimes) {
    // The expected labels show the day words: the same day is "Auj.", the next day is "Demain",
    // and any other day, past or future, gets a weekday abbreviation.
    const int64_t today = static_cast<int64_t>(days_from_civil(2024, 1, 1));  // a Monday
    struct Case {
        json item;
        const char* want;
    };
    const Case cases[] = {
        {{{"date", "2024-01-01"}, {"start", 1440}}, "Auj. 00:00"},
        {{{"date", "2024-01-02"}, {"start", 75}}, "Demain 01:15"},
        {{{"date", "2024-01-03"}, {"start", 600}}, "Mer 10:00"},
        {{{"date", "2024-01-07"}, {"start", 59}}, "Dim 00:59"},
        {{{"date", "2023-12-31"}, {"start", 0}}, "Dim 00:00"},
        {{{"date", "2025-13-40"}}, "Lun 00:00"},
        {{{"date", "+2024-01-01"}}, "Auj. 00:00"},
        {{{"date", "2024-x-01-05"}}, "Ven 00:00"},
        {{{"date", "2024-01"}, {"start", 90}}, "01:30"},
        {{{"date", ""}, {"start", 61}}, "01:01"},
        {{{"start", "abc"}}, "00:00"},
        {{{"date", "99999999999999999999-01-01"}}, "00:00"},
        {{{"date", "9223372036854775807-12-31"}}, nullptr},
        {json("not an object"), "00:00"},
    };
    for (const Case& c : cases) {
        std::string got = upcoming_label(c.item, today);
        if (c.want) EXPECT_EQ(got, c.want) << c.item.dump();
        else EXPECT_FALSE(got.empty()) << c.item.dump();  // huge years: some weekday, no fault
    }
    // The result counts days from 1970-01-01, which is day 0.
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2027, 1, 15), 20833);
}

TEST(HubEventsReply, FollowersAfterTheBaselineRelinkOnceAndTheUpcomingList) {
    const int64_t today = static_cast<int64_t>(days_from_civil(2024, 1, 1));
    auto follower = [](json name, json at) { return json{{"name", std::move(name)}, {"at", std::move(at)}}; };
    struct Case {
        const char* what;
        bool baseline_set;
        int64_t newest_before;
        bool relink_sent;
        json reply;
        std::vector<std::string> alerts;
        bool relink;
        int64_t newest_after;
        std::size_t upcoming;
    };
    const Case cases[] = {
        {"the first reply is the baseline", false, 0, false,
         {{"followers", {follower("B", 120), follower("A", 100)}}, {"relink", true}}, {}, true, 120, 0},
        {"a first reply of old followers only", false, 0, false, {{"followers", {follower("A", -5)}}}, {}, false, 0, 0},
        {"newer ones alert oldest first", true, 100, false,
         {{"followers", {follower("D", 120), follower("C", 110), follower("A", 100)}}}, {"C", "D"}, false, 120, 0},
        {"a follower without a name", true, 100, true, {{"followers", {follower(7, 101)}}}, {""}, false, 101, 0},
        {"an \"at\" that is not a number is never new", true, 100, false, {{"followers", {follower("X", "200")}}},
         {}, false, 100, 0},
        {"relink is asked once a run", true, 0, true, {{"relink", true}}, {}, false, 0, 0},
        {"the upcoming streams", true, 0, false,
         {{"next", {{{"date", "2024-01-02"}, {"start", 75}, {"game", "Skarnel"}}, json("odd")}}}, {}, false, 0, 2},
        {"a reply that is not an object", true, 100, false, json::array({follower("Z", 500)}), {}, false, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HubPollerState state;
        state.baseline_set = c.baseline_set;
        state.newest_follower = c.newest_before;
        state.relink_sent = c.relink_sent;
        HubEventsOutcome got = take_events_reply(state, c.reply, today);
        EXPECT_EQ(got.new_followers, c.alerts);
        EXPECT_EQ(got.relink, c.relink);
        EXPECT_TRUE(state.relink_sent || !c.relink);
        EXPECT_EQ(state.newest_follower, c.newest_after);
        EXPECT_TRUE(state.baseline_set);
        ASSERT_EQ(got.upcoming.size(), c.upcoming);
        if (c.upcoming) {
            EXPECT_EQ(got.upcoming[0].when, "Demain 01:15");
            EXPECT_EQ(got.upcoming[0].game, "Skarnel");
            EXPECT_EQ(got.upcoming[1].game, "");
        }
    }
}

}  // namespace
}  // namespace tarvo
