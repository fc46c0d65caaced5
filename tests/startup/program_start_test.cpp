// The real program, started the way a user or the desktop starts it.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_fixture.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::ProgramRun;
using test::DesktopProgramTest;
using test::ProgramTest;
using test::read_file;
using test::write_file;

// A never-started config makes the program do its first-run setup; it must reach ready, mark the
// config initialized, write an autostart entry naming the build's program, and still be running
// half a second later.
TEST_F(DesktopProgramTest, FirstRunSetsUpTheUserAndKeepsRunning) {
    write_file(data() / "config.json", test::kNeverStarted);
    ProgramRun first({}, output("first"));
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(wait_ready(first)) << read_file(output("first"));

    // The start is logged before the first run's settings are saved.
    auto initialized = [&] {
        // Parsing with exceptions off gives a discarded value for a partly written file, so
        // is_object() is false and the wait polls again instead of throwing.
        auto config = nlohmann::json::parse(read_file(data() / "config.json"), nullptr, false);
        return config.is_object() && config.value("initialized", false);
    };
    EXPECT_TRUE(test::wait_until(initialized, 30s)) << read_file(data() / "config.json");
    const std::string entry = read_file(home() / ".config" / "autostart" / "tarvo-studio.desktop");
    EXPECT_THAT(entry, HasSubstr(TARVO_STUDIO_PROGRAM));
    EXPECT_THAT(log(), ::testing::StartsWith("["));
    EXPECT_THAT(log(), HasSubstr("] Démarrage v1.7.1\n"));
    std::this_thread::sleep_for(500ms);
    // With a zero timeout wait_exit does a single WNOHANG waitpid and returns an empty optional
    // while the child lives, so this passes only if the program has not ended.
    EXPECT_FALSE(first.wait_exit(0ms)) << read_file(output("first"));
}

// A launch while an instance holds the lock must end with status 0, print nothing and log no start
// of its own, leaving the first running.
TEST_F(DesktopProgramTest, SecondLaunchHandsOverAndEndsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    ProgramRun& first = *first_;
    ProgramRun second({}, output("second"));
    // It tries the lock once, with no pause (the guard's own tests count the
    // pauses); its run time here is mostly the loading of a sanitized
    // program on a busy machine, so it is not bounded.
    ASSERT_EQ(second.wait_exit(60s), 0) << read_file(output("second"));
    EXPECT_EQ(read_file(output("second")), "");
    // starts_logged() counting 1 shows the second process never wrote a start entry to the shared
    // log.
    EXPECT_EQ(starts_logged(), 1) << "the second launch writes nothing";
    EXPECT_FALSE(first.wait_exit(0ms)) << read_file(output("first"));
}

TEST_F(DesktopProgramTest, RestartGivesUpSilentlyWhileTheFirstStillRuns) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    ProgramRun& first = *first_;
    ProgramRun restarted({"--restart"}, output("restarted"));
    ASSERT_EQ(restarted.wait_exit(60s), 0) << read_file(output("restarted"));
    // run_time spans from spawning to the reap inside wait_exit, so this bound shows --restart
    // kept retrying rather than giving up at once.
    EXPECT_GT(restarted.run_time(), 8s) << "about 50 attempts 200 ms apart";
    EXPECT_EQ(read_file(output("restarted")), "");
    EXPECT_EQ(starts_logged(), 1);
    EXPECT_FALSE(first.wait_exit(0ms)) << read_file(output("first"));
}

// With --restart the new process waits for the lock; stop() ends the first (SIGTERM, SIGKILL after
// 5 s), after which a second start entry must appear and the restarted process stays up.
TEST_F(DesktopProgramTest, RestartTakesOverOnceTheFirstEnds) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    ProgramRun& first = *first_;

    ProgramRun restarted({"--restart"}, output("restarted"));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(restarted.wait_exit(0ms)) << "waits while the first runs";
    first.stop();

    EXPECT_TRUE(test::wait_until([&] { return starts_logged() == 2; }, 60s)) << read_file(output("restarted"));
    EXPECT_FALSE(restarted.wait_exit(0ms)) << "it is the running instance now";
}

TEST_F(DesktopProgramTest, SelfTestRunsBesideTheRunningInstanceEvenWithRestart) {
    ASSERT_NO_FATAL_FAILURE(start_first());

    // --selftest with --restart still runs its check and writes its report to selftest.txt, though
    // the first instance holds the lock.
    ProgramRun selftest({"--restart", "--selftest", "0", "tarvo-aucun-jeu"}, output("selftest"));
    ASSERT_EQ(selftest.wait_exit(60s), 0) << read_file(output("selftest"));
    // Behind the instance check it would have given up without a report.
    EXPECT_THAT(read_file(data() / "selftest.txt"), HasSubstr("Fenêtre « tarvo-aucun-jeu » introuvable"));
    EXPECT_EQ(starts_logged(), 1);
    EXPECT_FALSE(first_->wait_exit(0ms)) << read_file(output("first"));
}

// Options spelt with other case or with an attached value are not recognised, so the program takes
// its normal start path.
TEST_F(DesktopProgramTest, OptionsOnlyCountAsWholeExactArguments) {
    write_file(data() / "config.json", test::kUsedBefore);
    ProgramRun run({"--SELFTEST", "--scenetest=a", "--Restart"}, output("run"));
    ASSERT_TRUE(wait_ready(run)) << "starts normally: " << read_file(output("run"));
}

TEST_F(ProgramTest, TestModesEndWithoutTouchingTheInstanceOrTheLog) {
    struct Case {
        std::vector<std::string> args;
        const char* output;
    };
    const Case cases[] = {
        {{"--scenetest", "only-one"}, ""},
        {{"--scenetest"}, ""},
    };
    // n numbers each case's output file (mode0, mode1) so their outputs stay apart.
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "mode" + std::to_string(n++);
        ProgramRun run(c.args, output(name));
        ASSERT_EQ(run.wait_exit(60s), 0) << name;
        EXPECT_EQ(read_file(output(name)), c.output) << name;
    }
    // The data folder not existing shows the test modes ended before migration, logging or saving
    // settings.
    EXPECT_FALSE(fs::exists(data())) << "no migration, log or settings";
    EXPECT_FALSE(fs::exists(runtime() / "tarvo-studio.lock")) << "no instance check";
}

TEST_F(DesktopProgramTest, TheXServerGoingIsLoggedBeforeTheEnd) {
    start_first();
    // Up to its loop: the loop shows the tray icon, after the start has made
    // the hot-key manager. An X server that goes before then fails the start
    // itself (the hot-key manager cannot open the display), which is not
    // what this test is about.
    ASSERT_TRUE(test::wait_until([&] { return !watcher_->registered_paths().empty(); }, 60s)) << log();
    // The display name is read before x_.stop() so the expected log line can name it.
    const std::string display = x_.display();
    x_.stop();
    const auto status = first_->wait_exit(30s);
    ASSERT_TRUE(status) << "still running without its X server";
    // ProgramRun reports 128 + signal for a killed child, so 1 means the program exited by itself
    // after losing the display.
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(log(), HasSubstr("Affichage perdu : connexion au serveur X " + display + " perdue (")) << read_file(output("first"));
    EXPECT_THAT(log(), HasSubstr(", fin du programme\n"));
}

TEST_F(ProgramTest, WithoutDisplayTheHotKeyManagerFailureIsFatal) {
    // Both display variables are removed so neither an X nor a Wayland display is reachable.
    env_.set("DISPLAY", std::nullopt);
    env_.set("WAYLAND_DISPLAY", std::nullopt);
    write_file(data() / "config.json", test::kUsedBefore);
    ProgramRun run({}, output("run"));
    const auto status = run.wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    // Below 128 rules out a signal, given ProgramRun's encoding of statuses.
    EXPECT_LT(*status, 128) << "ends by itself, not by a crash";
    EXPECT_THAT(read_file(output("run")), HasSubstr("raccourcis clavier"));
    EXPECT_EQ(starts_logged(), 1);
    // The start is logged, but the failure text appears only in the program's own output file.
    EXPECT_THAT(log(), ::testing::Not(HasSubstr("raccourcis"))) << "the failure is not logged";
}

TEST_F(DesktopProgramTest, CopyBuiltFromSourceNeverUpdatesItself) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    const std::string line = "Mises à jour : désactivées, appli lancée sans installation (";
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Polls the log every 50 ms for up to 30 s; the assertion below reports the timeout.
    while (log().find(line) == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    const std::string text = log();
    const auto first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    // Searching again from just past the first hit checks the notice is logged only once.
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
    EXPECT_THAT(text, HasSubstr("tarvo-install.json")) << text;
}

}  // namespace
}  // namespace tarvo
