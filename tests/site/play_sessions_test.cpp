/*
 * Runs the play-session reporter turn by turn on the fake sleeper and checks the activity reports
 * it posts. A session opens on the first turn where the own engine records a game while a token is
 * set and sharing is on; it is reported 300 s and 600 s into play, and once more when recording
 * stops or the game changes, unless it lasted under 300 s or sharing was turned off. Each turn
 * follows one 30 s sleep, and the run_turns callback alters the shared state just before a turn.
 */
#include "site/play_sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process_id.h"
#include "site_fixture.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class PlaySessionTest : public test::SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        playing();
    }
    // Linked, sharing, the own engine recording Skarnel.
    void playing() {
        {
            std::lock_guard lock(config->mutex());
            config->locked() = default_config();
            config->locked().token = "tok";
            config->locked().share_sessions = true;
        }
        set_game("Skarnel");
        recording->store(true);
    }
    void set_game(const std::string& game) {
        std::lock_guard lock(stream->mutex());
        stream->locked().game = game;
    }
    void set_sharing(bool on) {
        std::lock_guard lock(config->mutex());
        config->locked().share_sessions = on;
    }
    // Runs the thread for that many turns; before turn n (1, 2, …) runs,
    // change(n) may alter the shared state.
    void run_turns(size_t turns, std::function<void(size_t)> change = {}) {
        // The limit counts every sleep the sleeper has made, so a caller running a second time
        // adds the count already made.
        sleeper.set_limit(turns);
        sleeper.on_sleep([change](size_t n) {
            if (change) change(n);
            return true;
        });
        play_session_thread(*config, *stream, *recording, sleeper);
    }
    // Unix time of turn n.
    int64_t turn_time(size_t n) const { return start_ + 30 * static_cast<int64_t>(n); }
    // Keys in alphabetical order, as in the compact JSON the reporter sends, so whole bodies
    // compare as strings.
    std::string report(const std::string& id, const std::string& game, int64_t start, int64_t end) const {
        return R"({"end":)" + std::to_string(end) + R"(,"game":")" + game + R"(","id":")" + id + R"(","start":)" +
               std::to_string(start) + "}";
    }
    // The first turn's time followed by the process id, joined as text, not added, so a session
    // opened at turn 16 gets a new id.
    std::string id_at(size_t turn) const { return std::to_string(turn_time(turn)) + std::to_string(current_process_id()); }
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (const auto& r : site.requests("POST /schedule/activity")) out.push_back(r.body);
        return out;
    }

    StreamStatePtr stream = std::make_shared<StreamState>();
    RecordingFlag recording = make_recording_flag();
    int64_t start_ = static_cast<int64_t>(sleeper.unix_seconds());
};

TEST_F(PlaySessionTest, TwelveMinutesGiveTwoPeriodicReportsAndAFinalOne) {
    // Play found at turns 1 to 25 (12 min from the first), gone at turn 26.
    run_turns(26, [&](size_t n) {
        if (n == 26) recording->store(false);
    });
    std::string id = id_at(1);
    // Play from turn 1 to 25 is 720 s: reports at turns 11 and 21, then a final one at turn 26
    // whose end is turn 25, the last turn play was seen, all with one id and start.
    EXPECT_THAT(reports(), ElementsAre(report(id, "Skarnel", turn_time(1), turn_time(11)),
                                       report(id, "Skarnel", turn_time(1), turn_time(21)),
                                       report(id, "Skarnel", turn_time(1), turn_time(25))));
    auto reqs = site.requests("POST /schedule/activity");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_THAT(sleeper.sleeps(), ::testing::Each(30s));
}

TEST_F(PlaySessionTest, SessionsUnderFiveMinutesAreNeverReported) {
    // Ten turns of play: 4 min 30 s from the first to the last.
    run_turns(12, [&](size_t n) {
        // Turns 1 to 10 span 270 s, below 300 s, so not even a final report is sent.
        if (n == 11) set_game("");
    });
    EXPECT_THAT(reports(), IsEmpty());
}

TEST_F(PlaySessionTest, ChangingGameEndsOneSessionAndOpensTheNext) {
    run_turns(40, [&](size_t n) {
        if (n == 16) set_game("Other Game");
        if (n == 40) recording->store(false);
    });
    // The switch at turn 16 closes the first session with its end at turn 15 and opens a new id
    // starting at 16; its reports fall at 26 and 36, and the final one ends at 39 because turn 40
    // finds no recording.
    EXPECT_THAT(reports(), ElementsAre(report(id_at(1), "Skarnel", turn_time(1), turn_time(11)),
                                       report(id_at(1), "Skarnel", turn_time(1), turn_time(15)),
                                       report(id_at(16), "Other Game", turn_time(16), turn_time(26)),
                                       report(id_at(16), "Other Game", turn_time(16), turn_time(36)),
                                       report(id_at(16), "Other Game", turn_time(16), turn_time(39))));
}

TEST_F(PlaySessionTest, SharingTurnedOffDropsTheSessionWithoutReport) {
    // The run stops at turn 40 with the second session still open, and no final report follows.
    run_turns(40, [&](size_t n) {
        if (n == 14) set_sharing(false);
        if (n == 16) set_sharing(true);
    });
    // The first session was reported once (turn 11), then dropped; the new
    // one opens at turn 16 with a new id and reports after 300 s.
    EXPECT_THAT(reports(), ElementsAre(report(id_at(1), "Skarnel", turn_time(1), turn_time(11)),
                                       report(id_at(16), "Skarnel", turn_time(16), turn_time(26)),
                                       report(id_at(16), "Skarnel", turn_time(16), turn_time(36))));
}

TEST_F(PlaySessionTest, NoSessionWithoutEveryCondition) {
    struct Case {
        const char* name;
        std::function<void()> setup;
    };
    const Case cases[] = {
        {"obs engine", [&] { std::lock_guard l(config->mutex()); config->locked().engine = "obs"; }},
        {"no token", [&] { std::lock_guard l(config->mutex()); config->locked().token = ""; }},
        {"sharing off", [&] { set_sharing(false); }},
        {"no game", [&] { set_game(""); }},
        {"not recording", [&] { recording->store(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        playing();
        c.setup();
        // 15 more turns span 420 s from the first, enough for the turn-11 report had any session
        // opened.
        run_turns(sleeper.sleeps().size() + 15);
        EXPECT_THAT(reports(), IsEmpty());
    }
}

TEST_F(PlaySessionTest, FailedReportIsLoggedAndSentWholeNextTime) {
    // The first report fails and its message is logged; the retry at turn 21 still starts at turn
    // 1, so it covers the whole session, not only the time since the failure.
    site.script("POST /schedule/activity", {FakeReply::json({{"message", "Planning fermé"}}, 500), FakeReply::json({})});
    run_turns(22);
    EXPECT_THAT(test::read_file(data() / "tarvostudio.log"), HasSubstr("Session de jeu non envoyée : Planning fermé"));
    EXPECT_THAT(reports(), ElementsAre(report(id_at(1), "Skarnel", turn_time(1), turn_time(11)),
                                       report(id_at(1), "Skarnel", turn_time(1), turn_time(21))));
}

}  // namespace
}  // namespace tarvo
