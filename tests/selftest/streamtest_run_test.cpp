// The stream test as a person runs it: its settings, the report when no
// window is found, and the built program publishing a small X client's window
// to Debian's nginx with its RTMP module.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "../live/rtmp_peers.h"
#include "core/config.h"
#include "app/streamtest.h"
#include "testkit/child_process.h"
#include "testkit/media_probe.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using test::run_tool;
using test::shell_quote;

// getline drops each newline, so a report ending in a newline gives no empty last line.
std::vector<std::string> report_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A DISPLAY that is set but empty counts as no display, and the test that needs one is skipped.
bool has_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

// streamtest_settings derives a CaptureSettings from perf, stream_quality, clip_seconds and
// stream_delay. "light" lowers 1080p60 to 30 fps, 3.5 Mbit/s and 720 and sets the final flag. 720p
// qualities give 4.5 Mbit/s at 60 fps, even 720p30 under "max". In these cases the fourth value is
// clip_seconds kept within 10..300, and the fifth is the larger of clip and delay kept within the
// same range. Examples: clip 5 gives 10, clip 400 gives 300, and clip 30 with delay 900 gives 30
// and 300.
TEST(StreamtestSettings, PerfAndQualityChooseTheCapture) {
    struct Case {
        const char* perf;
        const char* quality;
        uint32_t clip;
        uint32_t delay;
        CaptureSettings expected;
    };
    const Case cases[] = {
        {"light", "1080p60", 30, 0, {30, 3'500'000, 720, 30, 30, true}},
        {"max", "1080p60", 5, 0, {60, 6'000'000, 1080, 10, 10, false}},
        {"balanced", "720p60", 400, 120, {60, 4'500'000, 720, 300, 300, false}},
        {"max", "720p30", 30, 900, {60, 4'500'000, 720, 30, 300, false}},
    };
    for (const Case& c : cases) {
        Config config = default_config();
        config.perf = c.perf;
        config.stream_quality = c.quality;
        config.clip_seconds = c.clip;
        config.stream_delay = c.delay;
        EXPECT_EQ(streamtest_settings(config), c.expected) << c.perf << " " << c.quality;
    }
}

class StreamtestRunTest : public test::TempHomeTest {
protected:
    std::filesystem::path report() const { return data() / "streamtest.txt"; }
};

// The arguments are the URL, the key, a duration of 0 and the process name. With no such window,
// the single line is the whole report and no connection line follows.
TEST_F(StreamtestRunTest, NoWindowEndsAfterOneLine) {
    const std::vector<std::string> args = {"rtmp://127.0.0.1/live", "k", "0", "zz-aucun-processus"};
    run_streamtest(args);
    const auto lines = report_lines(report());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Fenêtre « zz-aucun-processus » introuvable");
}

// Unlike the self-test, this run uses the display already in DISPLAY, so the client's window must
// appear there.
TEST_F(StreamtestRunTest, PublishesTheGameWindowToNginx) {
    TARVO_REQUIRE_PEER(has_display(), "serveur X (DISPLAY)");
    TARVO_REQUIRE_PEER(test::nginx_rtmp_available(), "nginx et son module RTMP");
    TARVO_REQUIRE_PEER(test::tool_available("ffprobe"), "ffprobe");
    test::NginxRtmp nginx(tmp_.path() / "nginx");
    ASSERT_TRUE(nginx.running()) << nginx.error_log();
    test::ChildProcess client(TARVO_SKARNEL_TEST_CLIENT, {"skarnel-test", "640x360,title=Skarnel"});
    ASSERT_TRUE(client.started());
    ASSERT_EQ(client.read_line().rfind("ready", 0), 0u);

    // The stream key CLE_TEST is passed on the command line, which lets the checks at the end look
    // for it everywhere else.
    const auto run = run_tool("TARVO_STUDIO_SOFTWARE_ENCODER=1 " + shell_quote(TARVO_STUDIO_PROGRAM) +
                              " --streamtest " + shell_quote(nginx.url()) + " CLE_TEST 5 skarnel-test 2>&1");
    EXPECT_EQ(run.exit_code, 0) << run.out;
    const auto lines = report_lines(report());
    ASSERT_EQ(lines.size(), 2u) << test::read_file(report());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Connecté en \d+ ms)"))) << lines[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(Fin après 5 s, connecté : true, images en mémoire : (\d+))")))
        << lines[1];
    // More than 30 frames were held in memory after 5 s of capture.
    EXPECT_GT(std::stoull(m[1]), 30u);

    // nginx closes its recording once the program has said goodbye.
    std::vector<std::filesystem::path> files;
    // The loop polls up to 200 times, 100 ms apart (about 20 s), until there is exactly one
    // recording and ffprobe finds its audio stream, since the file is only complete once nginx has
    // closed it.
    for (int i = 0; i < 200; ++i) {
        files = nginx.recordings();
        if (files.size() == 1 &&
            !test::probe(files[0], "-select_streams a:0 -show_entries stream=codec_name").empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(test::probe(files[0], "-select_streams v:0 -show_entries stream=codec_name")["codec_name"], "h264");
    EXPECT_EQ(test::probe(files[0], "-select_streams a:0 -show_entries stream=codec_name")["codec_name"], "aac");

    // The stream key reaches nginx (which names its recording after it) and
    // nothing else: neither the program's output nor any file it wrote.
    EXPECT_EQ(run.out.find("CLE_TEST"), std::string::npos) << run.out;
    // Every regular file under the data folder's parent and the home folder is read, with links
    // skipped, and none may contain the key.
    for (const auto& folder : {data_parent(), home()}) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
            if (!e.is_regular_file() || e.is_symlink()) continue;
            EXPECT_EQ(test::read_file(e.path()).find("CLE_TEST"), std::string::npos) << e.path();
        }
    }
}

}  // namespace
}  // namespace tarvo
