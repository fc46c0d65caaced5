// The end of the running program ends its recording too: the capture
// loop's own end runs and tells what the recording lost.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "program_fixture.h"
#include "testkit/child_process.h"
#include "testkit/media_probe.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ProgramRun;

constexpr const char* kSkippedLine = "Images sautées pendant l'enregistrement : ";
constexpr const char* kClipLine = "Clip écrit en ";

class ProgramRecordingEndTest : public test::DesktopProgramTest {
protected:
    // 30 frames a second: a pause of a second loses about 30 of them.
    static constexpr const char* kRecordsTheGame =
        R"({"initialized": true, "game_process": "skarnel-test", "mic": false, "clip_seconds": 10,
            "perf": "max", "fps": 30})";

    // The game, and the program recording it.
    void record_the_game() {
        game_ = std::make_unique<test::ChildProcess>(TARVO_SKARNEL_TEST_CLIENT,
                                                     std::vector<std::string>{"skarnel-test", "--ewmh", "1280x720,title=Skarnel"});
        ASSERT_TRUE(game_->started());
        ASSERT_EQ(game_->read_line().rfind("ready", 0), 0u);
        test::write_file(data() / "config.json", kRecordsTheGame);
        first_ = std::make_unique<ProgramRun>(std::vector<std::string>{}, output("first"));
        ASSERT_TRUE(wait_ready(*first_)) << test::read_file(output("first"));
        ASSERT_TRUE(test::wait_until([&] { return log().find("Encodeur : ") != std::string::npos; }, 120s)) << log();
    }

    // The process's state letter in /proc ('T' while stopped).
    char state() const {
        std::ifstream in("/proc/" + std::to_string(first_->pid()) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    }

    // The whole program held still for at least `pause` (a machine too busy
    // to run it), so that its capture falls behind and skips frames.
    void hold_still(std::chrono::milliseconds pause) {
        ASSERT_EQ(::kill(first_->pid(), SIGSTOP), 0);
        ASSERT_TRUE(test::wait_until([&] { return state() == 'T'; }, 10s));
        std::this_thread::sleep_for(pause);
        ASSERT_EQ(::kill(first_->pid(), SIGCONT), 0);
    }

    // The path of the n-th clip the log tells of (1-based), or empty.
    std::string clip_logged(size_t n) const {
        const std::string text = log();
        size_t at = std::string::npos;
        for (size_t k = 0, from = 0; k < n; ++k, from = at + 1) {
            at = text.find(kClipLine, from);
            if (at == std::string::npos) return {};
        }
        const auto path = text.find(" ms : ", at);
        const auto end = text.find('\n', at);
        return path == std::string::npos || end == std::string::npos ? std::string() : text.substr(path + 6, end - path - 6);
    }

    // The widest gap between two frames of a clip, in seconds.
    static double widest_gap(const fs::path& clip) {
        auto times = test::packet_times(clip, "v");
        std::sort(times.begin(), times.end());
        double widest = 0;
        for (size_t i = 1; i < times.size(); ++i) widest = std::max(widest, times[i] - times[i - 1]);
        return widest;
    }

    // F9 until a clip holds the frames recorded after the pause: the gap
    // shows that the capture has run again since.
    void clip_after_the_pause() {
        size_t clips = 0;
        ASSERT_TRUE(test::wait_until(
            [&] {
                (void)test::run_tool("xdotool key F9");
                if (!test::wait_until([&] { return !clip_logged(clips + 1).empty(); }, 10s)) return false;
                ++clips;
                return widest_gap(clip_logged(clips)) > 0.5;
            },
            120s))
            << log();
    }

    std::unique_ptr<test::ChildProcess> game_;
};

// A logout's SIGTERM while the game is recorded: the program ends with
// status 0 once its recording has ended through its own end, which logs the
// frames the recording skipped.
TEST_F(ProgramRecordingEndTest, SigtermEndsTheRecordingThroughItsOwnEnd) {
    TARVO_REQUIRE_PEER(test::tool_available("xdotool") && test::tool_available("ffprobe"), "xdotool/ffprobe");
    ASSERT_NO_FATAL_FAILURE(record_the_game());
    ASSERT_NO_FATAL_FAILURE(hold_still(1s));
    ASSERT_NO_FATAL_FAILURE(clip_after_the_pause());
    const size_t before_end = log().size();
    ASSERT_EQ(::kill(first_->pid(), SIGTERM), 0);
    ASSERT_EQ(first_->wait_exit(60s), std::optional<int>(0)) << log();

    const std::string end = log().substr(before_end);
    const auto line = end.find(kSkippedLine);
    ASSERT_NE(line, std::string::npos) << end;
    // The frames of the pause are counted (30 a second, a few of them spared).
    EXPECT_GE(std::atoi(end.c_str() + line + std::string(kSkippedLine).size()), 15) << end;
}

}  // namespace
}  // namespace tarvo
