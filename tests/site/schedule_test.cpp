/*
 * Checks the schedule workers against the fake site: reading a week, saving the schedule's look,
 * adding or deleting a slot, and the reminder thread that notifies shortly before upcoming slots.
 * Workers answer through the recording proxy with Schedule, Toast or Unlinked events, while
 * reminders go to the notifier. In each worker tested a 401 yields Unlinked instead of a toast,
 * and an empty token sends no request. Reminder tests drive the thread with the fake sleeper,
 * whose clock also sets the slot times, and one test calls single ticks on its own ReminderState.
 */
#include "site/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "site_fixture.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class ScheduleTest : public test::SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        set_token("tok");
    }
};

TEST_F(ScheduleTest, WeekReadGoesToThePage) {
    nlohmann::json week = {{"days", nlohmann::json::array({"lun", "mar"})}, {"upcoming", nlohmann::json::array()}};
    site.reply("GET /schedule", FakeReply::json(week));
    // The week offset comes first in the query, before an nc parameter, so only that prefix is
    // compared.
    schedule_fetch_worker(*config, -8, *proxy);
    auto reqs = site.requests("GET /schedule");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_THAT(reqs[0].query, StartsWith("offset=-8&nc="));
    ASSERT_EQ(proxy->events().size(), 1u);
    EXPECT_EQ(std::get<ev::Schedule>(proxy->events()[0]).data, week);

    site.reply("GET /schedule", FakeReply::json({}, 401));
    schedule_fetch_worker(*config, 0, *proxy);
    ASSERT_EQ(proxy->events().size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ev::Unlinked>(proxy->events()[1]));

    // With the site down the worker shows a failed toast naming the connection error, not
    // Unlinked.
    site.stop();
    schedule_fetch_worker(*config, 0, *proxy);
    auto toasts = proxy->of<ev::Toast>();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_THAT(toasts[0].text, StartsWith("Connexion impossible à orvane ("));
    EXPECT_FALSE(toasts[0].ok);

    // No token: nothing is asked or sent, so the event count stays at three.
    set_token("");
    schedule_fetch_worker(*config, 0, *proxy);
    EXPECT_EQ(proxy->events().size(), 3u);
}

TEST_F(ScheduleTest, LookGoesToTheSiteAndComesBackWithTheWeek) {
    // Accent, background and hide-brand flag are sent as one JSON object with keys accent, bg and
    // hide_brand.
    save_schedule_look_worker(*config, "#00e5c0", "", true, *proxy);
    auto reqs = site.requests("POST /schedule/look");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].json_body(), (nlohmann::json{{"accent", "#00e5c0"}, {"bg", ""}, {"hide_brand", true}}));
    auto toasts = proxy->of<ev::Toast>();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].text, "Apparence du planning enregistrée.");
    EXPECT_TRUE(toasts[0].ok);

    // The fake site's next week carries the saved look and the asked offset, showing the save
    // reached it.
    schedule_fetch_worker(*config, 1, *proxy);
    auto weeks = proxy->of<ev::Schedule>();
    ASSERT_EQ(weeks.size(), 1u);
    EXPECT_EQ(weeks[0].data["share"]["look"], (nlohmann::json{{"accent", "#00e5c0"}, {"bg", ""}, {"hide_brand", true}}));
    EXPECT_EQ(weeks[0].data["offset"], 1);

    // An error status shows the site's own message as a failed toast.
    site.reply("POST /schedule/look", FakeReply::json({{"message", "Couleur invalide."}}, 400));
    save_schedule_look_worker(*config, "rouge", "", false, *proxy);
    toasts = proxy->of<ev::Toast>();
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[1].text, "Couleur invalide.");
    EXPECT_FALSE(toasts[1].ok);

    site.reply("POST /schedule/look", FakeReply::json({}, 401));
    save_schedule_look_worker(*config, "#00e5c0", "#101010", false, *proxy);
    EXPECT_TRUE(std::holds_alternative<ev::Unlinked>(proxy->events().back()));
}

TEST_F(ScheduleTest, SlotChangesReportThenReadTheWeekAgain) {
    struct Case {
        const char* name;
        std::optional<nlohmann::json> slot;
        std::optional<int64_t> id;
        const char* route;
        FakeReply reply;
        std::string body;
        std::string toast;
        bool ok;
    };
    nlohmann::json slot = {{"kind", "stream"}, {"date", "2026-12-15"}, {"start", "20:30"}, {"end", "22:00"}};
    // Each change is sent once with the bearer token, shows a toast, then reads the week at offset
    // 2 on another thread, so the test waits for two events. A slot goes as compact JSON with
    // sorted keys, a null slot as the body null, and a delete puts the id in the path, -3
    // included. Only an ok equal to true counts as taken: "yes" gives the refusal toast.
    const Case cases[] = {
        {"add", slot, std::nullopt, "POST /schedule/slot", FakeReply::json({{"ok", true}}),
         R"({"date":"2026-12-15","end":"22:00","kind":"stream","start":"20:30"})", "Créneau ajouté au planning Orvane",
         true},
        {"add null slot", nlohmann::json(), std::nullopt, "POST /schedule/slot", FakeReply::json({{"ok", true}}), "null",
         "Créneau ajouté au planning Orvane", true},
        {"delete", std::nullopt, 42, "DELETE /schedule/slot/{}", FakeReply::json({{"ok", true}}), "",
         "Créneau supprimé", true},
        {"refused", slot, std::nullopt, "POST /schedule/slot", FakeReply::json({{"ok", "yes"}}),
         R"({"date":"2026-12-15","end":"22:00","kind":"stream","start":"20:30"})",
         "Le site n'a pas pris la modification.", false},
        {"error", std::nullopt, -3, "DELETE /schedule/slot/{}", FakeReply::json({{"message", "Créneau inconnu"}}, 404),
         "", "Créneau inconnu", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy = std::make_shared<test::RecordingProxy>();
        site.clear_requests();
        // The {} in the route stands for the id, so one reply serves 42 and -3 alike.
        site.reply(c.route, c.reply);
        schedule_slot_worker(config, c.slot, c.id, 2, proxy);

        auto reqs = site.requests(c.route);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].body, c.body);
        EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
        if (c.id) {
            EXPECT_EQ(reqs[0].route, "/schedule/slot/" + std::to_string(*c.id));
        }
        // The toast, then the week read again on its own thread.
        ASSERT_TRUE(proxy->wait_for(2));
        auto events = proxy->events();
        EXPECT_EQ(std::get<ev::Toast>(events[0]).text, c.toast);
        EXPECT_EQ(std::get<ev::Toast>(events[0]).ok, c.ok);
        EXPECT_TRUE(std::holds_alternative<ev::Schedule>(events[1]));
        auto week = site.requests("GET /schedule");
        ASSERT_EQ(week.size(), 1u);
        EXPECT_THAT(week[0].query, StartsWith("offset=2&"));
    }
}

// A 401 on the slot sends Unlinked with no toast and no week read; with neither slot nor id
// nothing is sent. The 200 ms pause leaves time for a stray week read to show before counting.
TEST_F(ScheduleTest, RefusedTokenOrNothingToDoEndsTheSlotWorker) {
    site.reply("POST /schedule/slot", FakeReply::json({}, 401));
    schedule_slot_worker(config, nlohmann::json::object(), std::nullopt, 0, proxy);
    schedule_slot_worker(config, std::nullopt, std::nullopt, 0, proxy);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(proxy->events().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ev::Unlinked>(proxy->events()[0]));
    EXPECT_EQ(site.requests().size(), 1u);
}

// A week reply with these upcoming slots.
nlohmann::json upcoming_week(const std::vector<nlohmann::json>& slots) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : slots) list.push_back(s);
    return nlohmann::json{{"upcoming", list}};
}

class ReminderTest : public ScheduleTest {
protected:
    int64_t now() { return static_cast<int64_t>(sleeper.unix_seconds()); }
    void run_ticks(size_t ticks) {
        // The limit counts all sleeps so far, so the earlier count is added to run this many more
        // ticks.
        sleeper.set_limit(sleeper.sleeps().size() + ticks);
        schedule_reminder_thread(*config, sleeper);
    }
};

TEST_F(ReminderTest, SlotFifteenMinutesAheadIsRemindedOnce) {
    // First tick comes 60 s after start: the slot then starts in 900 s.
    int64_t at = now() + 60 + 900;
    site.reply("GET /schedule", FakeReply::json(upcoming_week({{{"at", at}, {"title", " Live Skarnel "}, {"time", "20:30"}}})));
    // Twenty ticks reach past the slot's start, yet it is reminded once, its title trimmed of
    // outer spaces.
    run_ticks(20);
    EXPECT_THAT(notifier.texts(), ElementsAre("Live Skarnel à 20:30 : c'est dans 15 min (planning Orvane)."));
    // Read at the first tick, then again only once more than 900 s passed.
    auto reads = site.requests("GET /schedule");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_THAT(reads[0].query, StartsWith("offset=0&nc="));
    EXPECT_EQ(sleeper.sleeps().size(), 20u);
    EXPECT_EQ(sleeper.sleeps()[0], 60s);
}

TEST_F(ReminderTest, WhichSlotsAreRemindedAndTheirTexts) {
    // Everything is seen at the first tick (now + 60).
    int64_t t = now() + 60;
    // Slots 1 to 900 s away are reminded, so 900 passes while 901 and 0 do not; minutes round up,
    // so 61 s reads 2 min and 1 s reads 1 min. A non-text title becomes the label Créneau and a
    // non-text or missing time is empty, while a blank title, Unicode spaces included, is trimmed
    // to nothing. A non-integer at and a non-object entry are skipped, and reminders keep the
    // list's order.
    site.reply("GET /schedule",
               FakeReply::json(upcoming_week({
                   {{"at", t + 900}, {"title", "A"}, {"time", "20:00"}},
                   {{"at", t + 901}, {"title", "trop tôt"}, {"time", "20:00"}},
                   {{"at", t}, {"title", "commencé"}, {"time", "20:00"}},
                   {{"at", t + 61}, {"title", "B"}, {"time", "19:01"}},
                   {{"at", t + 60}, {"title", 7}, {"time", 1900}},
                   {{"at", t + 1}, {"title", "   "}},
                   {{"at", t + 2}, {"title", "\u3000\u00a0Tournoi\u2009\u2028"}, {"time", "21:00"}},
                   {{"at", t + 3}, {"title", "\u00a0\u202f \u2003"}},
                   {{"at", static_cast<double>(t + 30)}, {"title", "at non entier"}},
                   "pas un objet",
               })));
    run_ticks(1);
    EXPECT_THAT(notifier.texts(), ElementsAre("A à 20:00 : c'est dans 15 min (planning Orvane).",
                                              "B à 19:01 : c'est dans 2 min (planning Orvane).",
                                              "Créneau à  : c'est dans 1 min (planning Orvane).",
                                              " à  : c'est dans 1 min (planning Orvane).",
                                              "Tournoi à 21:00 : c'est dans 1 min (planning Orvane).",
                                              " à  : c'est dans 1 min (planning Orvane)."));
}

TEST_F(ReminderTest, TogglingRemindersDoesNotRepeatThem) {
    int64_t at = now() + 60 + 600;
    site.reply("GET /schedule", FakeReply::json(upcoming_week({{{"at", at}, {"title", "Ranked"}, {"time", "21:00"}}})));
    // The flag is set before tick n, so reminders are on at tick 1 with the slot 600 s away, off
    // at ticks 2 and 3, and on again from tick 4 without a repeat.
    sleeper.on_sleep([&](size_t n) {
        // Reminders off for ticks 2 and 3, on again afterwards.
        std::lock_guard lock(config->mutex());
        config->locked().reminders = !(n == 2 || n == 3);
        return true;
    });
    run_ticks(6);
    EXPECT_THAT(notifier.texts(), ElementsAre("Ranked à 21:00 : c'est dans 10 min (planning Orvane)."));
}

TEST_F(ReminderTest, SlotsAreKeyedByStartAndTitle) {
    int64_t at = now() + 600;
    auto slot = [&](int64_t start, nlohmann::json title) {
        nlohmann::json s = {{"at", start}, {"time", "21:00"}};
        if (!title.is_null()) s["title"] = title;
        return s;
    };
    // Read one reminds Ranked and the untitled slot under Créneau; read two, the same pair,
    // reminds nothing. Read three brings a new title at an old start, an old title at a new start
    // 630 s away (rounded up to 11 min), and the text title null where the title was absent, each
    // a new slot.
    site.script("GET /schedule", {
                                     FakeReply::json(upcoming_week({slot(at, "Ranked"), slot(at + 60, nullptr)})),
                                     // Deleted and added again: same start, same title.
                                     FakeReply::json(upcoming_week({slot(at, "Ranked"), slot(at + 60, nullptr)})),
                                     // New title, new start, a title that is no longer absent.
                                     FakeReply::json(upcoming_week({slot(at, "Tournoi"), slot(at + 30, "Ranked"),
                                                                    slot(at + 60, "null")})),
                                 });
    // Single ticks on a state of the test's own let it clear the time of the last read between
    // them.
    ReminderState state;
    for (int read = 0; read < 3; ++read) {
        state.last_fetch_ms.reset();  // read the site again at this tick
        schedule_reminder_tick(state, *config, sleeper);
    }
    EXPECT_EQ(site.requests("GET /schedule").size(), 3u);
    EXPECT_THAT(notifier.texts(), ElementsAre("Ranked à 21:00 : c'est dans 10 min (planning Orvane).",
                                              "Créneau à 21:00 : c'est dans 11 min (planning Orvane).",
                                              "Tournoi à 21:00 : c'est dans 10 min (planning Orvane).",
                                              "Ranked à 21:00 : c'est dans 11 min (planning Orvane).",
                                              "null à 21:00 : c'est dans 11 min (planning Orvane)."));
}

TEST_F(ReminderTest, FailedReadsAskAgainAtTheNextTickAndNeedAToken) {
    int64_t at = now() + 60 + 300;
    // The failed read is retried at the next tick; by then, at now + 120, the slot is 240 s away,
    // reminded as 4 min.
    site.script("GET /schedule", {FakeReply::raw(502, "<html>"), FakeReply::json(upcoming_week({{{"at", at}, {"title", "X"}, {"time", "t"}}}))});
    run_ticks(2);
    EXPECT_EQ(site.requests("GET /schedule").size(), 2u);
    EXPECT_THAT(notifier.texts(), ElementsAre("X à t : c'est dans 4 min (planning Orvane)."));

    set_token("");
    site.clear_requests();
    // Even 2000 s later, with a read long due, no request is made without a token.
    sleeper.advance(std::chrono::seconds(2000));
    run_ticks(3);
    EXPECT_THAT(site.requests(), IsEmpty());
}

}  // namespace
}  // namespace tarvo
