// The real program, started the way a user or the desktop starts it.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/host_peers.h"
#include "program_run.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::ProgramRun;
using test::read_file;
using test::write_file;

class ProgramStartTest : public test::TempHomeTest {
protected:
    ProgramStartTest() {
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
        env_.set("XDG_RUNTIME_DIR", runtime().string());
        // The web view cannot sandbox itself as root in the test container.
        env_.set("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
        env_.set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
        // The program ends without tearing its threads and toolkit down.
        env_.set("ASAN_OPTIONS", "detect_leaks=0");
        env_.set("DESKTOP_STARTUP_ID", std::nullopt);
        env_.set("XDG_ACTIVATION_TOKEN", std::nullopt);
    }
    fs::path runtime() const { return tmp_.path() / "runtime"; }
    fs::path log_file() const { return data() / "tarvostudio.log"; }
    fs::path output(const std::string& name) const { return tmp_.path() / (name + ".out"); }
    std::string log() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }

    bool display_present() const { return x_.running(); }

    // Waits until the program listens for a later launch.
    bool wait_ready(ProgramRun& run, std::chrono::seconds timeout = 60s) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (fs::exists(runtime() / "tarvo-studio.sock") && log().find("Démarrage v1.7.1") != std::string::npos)
                return true;
            if (run.wait_exit(0ms)) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // An instance that ran before (it opens no window at start), ready for
    // later launches.
    void start_first() {
        write_file(data() / "config.json", R"({"initialized": true})");
        first_ = std::make_unique<ProgramRun>(std::vector<std::string>{}, output("first"));
        ASSERT_TRUE(wait_ready(*first_)) << read_file(output("first"));
    }

    // A display of the test's own: the program's hot key, tray and window
    // meet no other test's.
    test::PrivateXServer x_;
    std::unique_ptr<ProgramRun> first_;
};

TEST_F(ProgramStartTest, FirstRunSetsUpTheUserAndKeepsRunning) {
    TARVO_REQUIRE_PEER(display_present(), "serveur X (Xvfb)");
    ProgramRun first({}, output("first"));
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(wait_ready(first)) << read_file(output("first"));

    auto config = nlohmann::json::parse(read_file(data() / "config.json"));
    EXPECT_EQ(config["initialized"], true);
    const std::string entry = read_file(home() / ".config" / "autostart" / "tarvo-studio.desktop");
    EXPECT_THAT(entry, HasSubstr(TARVO_STUDIO_PROGRAM));
    EXPECT_THAT(log(), ::testing::MatchesRegex(R"(\[[0-9]+\] Démarrage v1\.7\.1)" "\n"));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(first.wait_exit(0ms)) << read_file(output("first"));
}

TEST_F(ProgramStartTest, SecondLaunchHandsOverAndEndsAtOnce) {
    TARVO_REQUIRE_PEER(display_present(), "serveur X (Xvfb)");
    ASSERT_NO_FATAL_FAILURE(start_first());
    ProgramRun& first = *first_;
    const std::string log_before = log();

    ProgramRun second({}, output("second"));
    ASSERT_EQ(second.wait_exit(10s), 0) << read_file(output("second"));
    EXPECT_LT(second.run_time(), 3s);
    EXPECT_EQ(read_file(output("second")), "");
    EXPECT_EQ(log(), log_before) << "the second launch writes nothing";
    EXPECT_FALSE(first.wait_exit(0ms)) << read_file(output("first"));
}

TEST_F(ProgramStartTest, RestartGivesUpSilentlyWhileTheFirstStillRuns) {
    TARVO_REQUIRE_PEER(display_present(), "serveur X (Xvfb)");
    ASSERT_NO_FATAL_FAILURE(start_first());
    ProgramRun& first = *first_;
    const std::string log_before = log();

    ProgramRun restarted({"--restart"}, output("restarted"));
    ASSERT_EQ(restarted.wait_exit(60s), 0) << read_file(output("restarted"));
    EXPECT_GT(restarted.run_time(), 8s) << "about 50 attempts 200 ms apart";
    EXPECT_EQ(read_file(output("restarted")), "");
    EXPECT_EQ(log(), log_before);
    EXPECT_FALSE(first.wait_exit(0ms)) << read_file(output("first"));
}

TEST_F(ProgramStartTest, RestartTakesOverOnceTheFirstEnds) {
    TARVO_REQUIRE_PEER(display_present(), "serveur X (Xvfb)");
    ASSERT_NO_FATAL_FAILURE(start_first());
    ProgramRun& first = *first_;

    ProgramRun restarted({"--restart"}, output("restarted"));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(restarted.wait_exit(0ms)) << "waits while the first runs";
    first.stop();

    const auto until = std::chrono::steady_clock::now() + 60s;
    size_t starts = 0;
    while (std::chrono::steady_clock::now() < until && starts < 2) {
        const std::string text = log();
        starts = 0;
        for (size_t at = text.find("Démarrage v1.7.1"); at != std::string::npos; at = text.find("Démarrage v1.7.1", at + 1))
            ++starts;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(starts, 2u) << read_file(output("restarted"));
    EXPECT_FALSE(restarted.wait_exit(0ms)) << "it is the running instance now";
}

TEST_F(ProgramStartTest, OptionsOnlyCountAsWholeExactArguments) {
    TARVO_REQUIRE_PEER(display_present(), "serveur X (Xvfb)");
    ProgramRun run({"--SELFTEST", "--scenetest=a", "--Restart"}, output("run"));
    ASSERT_TRUE(wait_ready(run)) << "starts normally: " << read_file(output("run"));
}

TEST_F(ProgramStartTest, TestModesEndWithoutTouchingTheInstanceOrTheLog) {
    struct Case {
        std::vector<std::string> args;
        const char* output;
    };
    const std::string unavailable = "Ce mode de test n'est pas disponible dans cette version.\n";
    const Case cases[] = {
        {{"--scenetest", "only-one"}, ""},
        {{"--scenetest"}, ""},
        {{"--streamtest", "rtmp://127.0.0.1/live", "key", "1"}, unavailable.c_str()},
        {{"--restart", "--scenetest", "bg.png", "out"}, unavailable.c_str()},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "mode" + std::to_string(n++);
        ProgramRun run(c.args, output(name));
        ASSERT_EQ(run.wait_exit(20s), 0) << name;
        EXPECT_EQ(read_file(output(name)), c.output) << name;
    }
    EXPECT_FALSE(fs::exists(data())) << "no migration, log or settings";
    EXPECT_FALSE(fs::exists(runtime() / "tarvo-studio.lock")) << "no instance check";
}

TEST_F(ProgramStartTest, WithoutDisplayTheHotKeyManagerFailureIsFatal) {
    env_.set("DISPLAY", std::nullopt);
    env_.set("WAYLAND_DISPLAY", std::nullopt);
    ProgramRun run({}, output("run"));
    const auto status = run.wait_exit(60s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_LT(*status, 128) << "ends by itself, not by a crash";
    EXPECT_THAT(read_file(output("run")), HasSubstr("raccourcis clavier"));
    EXPECT_THAT(log(), ::testing::MatchesRegex(R"(\[[0-9]+\] Démarrage v1\.7\.1)" "\n")) << "nothing more in the log";
}

}  // namespace
}  // namespace tarvo
