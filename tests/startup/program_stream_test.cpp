// The running program goes live from its page: a click on the header's stream
// button asks the (fake) site for the ingest address and key, the engine
// records the screen and publishes it to Debian's nginx with its RTMP module,
// and a second click ends the stream. ffprobe reads what nginx recorded.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/media_probe.h"
#include "fake_site.h"
#include "program_fixture.h"
#include "update_offer.h"
#include "rtmp_peers.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;
using test::ProgramRun;
using test::read_file;
using test::run_tool;
using test::shell_quote;
using test::write_file;

// A linked user who started the program before, streaming at the lightest
// quality without delay.
constexpr const char* kLinkedUser =
    R"({"initialized": true, "game_process": "tarvo-aucun-jeu", "token": "jeton-du-test", "name": "Zoé",)"
    R"( "perf": "light", "stream_quality": "720p60", "stream_delay": 0})";

// The stream button, whatever its text, ends next to "Ma fiche" at the
// header's right: a point just inside its right end (window coordinates).
constexpr const char* kStreamButton = "872 30";
constexpr const char* kStreamButtonArea = "120x30+760+15";

class ProgramStreamTest : public test::DesktopProgramTest {
protected:
    // The newest recording's video duration in seconds as ffprobe reads it
    // while nginx still writes it; 0 before it has any.
    double recorded_seconds() const {
        const auto files = nginx_->recordings();
        if (files.empty()) return 0;
        const auto r = run_tool("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 " +
                                shell_quote(files.back().string()) + " 2>/dev/null | tail -n1");
        try {
            return r.out.empty() ? 0 : std::stod(r.out);
        } catch (const std::exception&) {
            return 0;
        }
    }

    std::string main_window() const {
        auto ids = main_window_ids();
        return ids.empty() ? std::string() : ids.front();
    }

    void click_stream_button(const std::string& window) {
        run_tool("xdotool mousemove --window " + window + " " + kStreamButton + " click 1 2>&1");
    }

    // The spread of grey levels (0 to 1) of a part of a screenshot: 0 for a
    // plain area, as the window is before the page draws; -1 when unreadable.
    static double spread_of(const fs::path& shot, const std::string& area) {
        const auto r = run_tool("convert " + shell_quote(shot.string()) + " -crop " + area +
                                " +repage -colorspace Gray -format '%[fx:standard_deviation]' info: 2>/dev/null");
        try {
            return r.exit_code == 0 ? std::stod(r.out) : -1;
        } catch (const std::exception&) {
            return -1;
        }
    }

    // How much redder than green a part of the window is (-1 to 1): the
    // stream button is red while live.
    double redness(const std::string& window, const std::string& area) const {
        const fs::path shot = tmp_.path() / "button.png";
        run_tool("import -window " + window + " " + shell_quote(shot.string()) + " 2>&1");
        const auto r = run_tool("convert " + shell_quote(shot.string()) + " -crop " + area +
                                " +repage -format '%[fx:mean.r-mean.g]' info: 2>/dev/null");
        try {
            return r.exit_code == 0 ? std::stod(r.out) : -1;
        } catch (const std::exception&) {
            return -1;
        }
    }

    // Waits until the page has drawn its header (with the stream button).
    bool wait_header_drawn(const std::string& window) {
        const fs::path shot = tmp_.path() / "header.png";
        return test::wait_until(
            [&] {
                run_tool("import -window " + window + " " + shell_quote(shot.string()) + " 2>&1");
                return spread_of(shot, kStreamButtonArea) > 0.05;
            },
            30s);
    }

    void screenshot(const std::string& window, const std::string& name) {
        const fs::path dir = TARVO_ARTEFACTS_DIR;
        fs::create_directories(dir);
        const fs::path shot = fs::absolute(dir / name);
        fs::remove(shot);
        run_tool("import -window " + window + " " + shell_quote(shot.string()) + " 2>&1");
        EXPECT_TRUE(fs::exists(shot));
        std::printf("capture : %s\n", shot.c_str());
    }

    // How often `text` occurs in the program's log.
    size_t logged(const std::string& text) const {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
        return n;
    }

    // Starts the program (the given copy) for a linked user, opens its window
    // and goes live with a click on the stream button, to nginx at the
    // address the site hands out, until nginx has recorded three seconds.
    void start_and_go_live(const fs::path& program = TARVO_STUDIO_PROGRAM) {
        ASSERT_TRUE(site_.running());
        nginx_ = std::make_unique<test::NginxRtmp>(tmp_.path() / "nginx");
        ASSERT_TRUE(nginx_->running()) << nginx_->error_log();
        // The site hands out the ingest as it does for a real streamer.
        site_.reply("POST /stream/start", FakeReply::json({{"rtmp", nginx_->url()},
                                                           {"key", "cle-du-site"},
                                                           {"login", "fakestreamer"},
                                                           {"max_quality", "1080p60"}}));
        env_.set("TARVO_STUDIO_API", site_.api_base());
        env_.set("TARVO_STUDIO_SOFTWARE_ENCODER", "1");

        write_file(data() / "config.json", kLinkedUser);
        first_ = std::make_unique<ProgramRun>(std::vector<std::string>{}, output("first"), program);
        ASSERT_TRUE(wait_ready(*first_)) << read_file(output("first"));
        // A second launch brings the window up.
        ProgramRun second({}, output("second"), program);
        ASSERT_EQ(second.wait_exit(60s), 0) << read_file(output("second"));
        ASSERT_TRUE(test::wait_until([&] { return !(window_ = main_window()).empty(); }, 30s))
            << read_file(output("first"));
        // The page shows the stream button once the site said the streamer may go live.
        ASSERT_TRUE(site_.wait_for("GET /stream/state", 1, 30s));
        EXPECT_TRUE(wait_header_drawn(window_));
        screenshot(window_, "program_stream_off.png");

        click_stream_button(window_);
        ASSERT_TRUE(site_.wait_for("POST /stream/start", 1, 30s)) << "the click did not reach the stream button\n"
                                                                  << log();
        ASSERT_TRUE(test::wait_until([&] { return logged("Live : en direct") == 1; }, 90s)) << log();
        EXPECT_EQ(logged("Live : connecté à " + nginx_->url()), 1u) << log();
        // On the air until nginx has recorded three seconds of it.
        ASSERT_TRUE(test::wait_until([&] { return recorded_seconds() >= 3; }, 60s)) << nginx_->error_log() << log();
    }

    test::FakeSite site_;
    std::unique_ptr<test::NginxRtmp> nginx_;
    std::string window_;
};

TEST_F(ProgramStreamTest, TheStreamButtonGoesLiveOnTheServerTheSiteGivesAndStopsIt) {
    TARVO_REQUIRE_PEER(test::nginx_rtmp_available(), "nginx with its RTMP module");
    TARVO_REQUIRE_PEER(test::tool_available("ffprobe") && test::tool_available("xdotool") &&
                           test::tool_available("import"),
                       "ffprobe, xdotool, imagemagick");
    ASSERT_NO_FATAL_FAILURE(start_and_go_live());
    const std::string& window = window_;
    // The button shows the stream is on the air ("● Arrêter le stream", in red).
    EXPECT_TRUE(test::wait_until([&] { return redness(window, kStreamButtonArea) > 0.3; }, 10s));
    screenshot(window, "program_stream_live.png");

    click_stream_button(window);
    ASSERT_TRUE(test::wait_until([&] { return logged("Live terminé") == 1; }, 30s)) << log();
    EXPECT_EQ(logged("Live terminé :"), 0u) << "the stream ended with an error:\n" << log();
    ASSERT_TRUE(site_.wait_for("POST /stream/stop", 1, 30s));
    // nginx has closed its one recording: both tracks are readable.
    ASSERT_TRUE(test::wait_until(
        [&] {
            const auto files = nginx_->recordings();
            return files.size() == 1 &&
                   !test::probe(files[0], "-select_streams a:0 -show_entries stream=codec_name").empty();
        },
        30s))
        << nginx_->error_log();
    const fs::path flv = nginx_->recordings().front();
    EXPECT_NE(flv.filename().string().find("cle-du-site"), std::string::npos);
    auto v = test::probe(flv, "-select_streams v:0 -show_entries stream=codec_name,height");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["height"], "720");
    EXPECT_EQ(test::sound_format(flv), "aac 48000 2");
    EXPECT_GE(recorded_seconds(), 3);
    EXPECT_TRUE(test::wait_until([&] { return redness(window, kStreamButtonArea) < 0.1; }, 10s));
    screenshot(window, "program_stream_ended.png");

    // What the program asked of the site, and the key kept out of its log.
    const auto start = site_.requests("POST /stream/start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].header("Authorization").value_or(""), "Bearer jeton-du-test");
    EXPECT_EQ(log().find("cle-du-site"), std::string::npos);
    EXPECT_FALSE(first_->wait_exit(0ms)) << read_file(output("first"));
}

// An update that becomes ready during a live waits for the live to end, with
// no game running: the live goes on, and the new version starts only once
// the streamer has stopped it. The program runs from an install as the
// installer leaves it; the site's releases folder offers version 1.9.0,
// whose program only notes that it was started.
TEST_F(ProgramStreamTest, AnUpdateReadyDuringALiveWaitsForItsEnd) {
    TARVO_REQUIRE_PEER(test::nginx_rtmp_available(), "nginx with its RTMP module");
    TARVO_REQUIRE_PEER(test::tool_available("ffprobe") && test::tool_available("xdotool") &&
                           test::tool_available("import") && test::tool_available("tar") &&
                           test::tool_available("sha256sum"),
                       "ffprobe, xdotool, imagemagick, tar, sha256sum");
    // The package is sent once the live is on the air, so that the update
    // is ready while it runs.
    test::UpdateOffer offer;
    ASSERT_NO_FATAL_FAILURE(test::offer_update(site_, env_, tmp_.path(), offer));

    ASSERT_NO_FATAL_FAILURE(start_and_go_live(offer.program()));
    *offer.send = true;
    ASSERT_TRUE(test::wait_until([&] { return logged("Mise à jour 1.9.0 : prête") == 1; }, 60s)) << log();
    // The live goes on: nginx records five more seconds of it, and the
    // program neither hands over nor ends meanwhile.
    const double ready_at = recorded_seconds();
    EXPECT_TRUE(test::wait_until([&] { return recorded_seconds() >= ready_at + 5; }, 60s)) << nginx_->error_log();
    EXPECT_EQ(logged("Mise à jour vers"), 0u) << log();
    EXPECT_FALSE(fs::exists(offer.started));
    ASSERT_FALSE(first_->wait_exit(0ms)) << read_file(output("first"));

    // Once the live is stopped the update goes ahead.
    click_stream_button(window_);
    ASSERT_TRUE(test::wait_until([&] { return logged("Live terminé") == 1; }, 30s)) << log();
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(offer.started); }, 90s)) << log();
    EXPECT_EQ(read_file(offer.started), "--restart\n");
    EXPECT_EQ(logged("Mise à jour vers 1.9.0 : redémarrage"), 1u) << log();
    EXPECT_EQ(logged("installation impossible"), 0u) << log();
    EXPECT_EQ(fs::read_symlink(offer.root / "current"), fs::path("app-1.9.0"));
    const auto status = first_->wait_exit(30s);
    ASSERT_TRUE(status) << "the old version still runs after the hand-over";
    EXPECT_EQ(*status, 0) << read_file(output("first"));
    // The live had ended cleanly before: nginx holds its one whole recording.
    ASSERT_EQ(nginx_->recordings().size(), 1u);
    EXPECT_GE(recorded_seconds(), ready_at + 5);
}

}  // namespace
}  // namespace tarvo
