// Pictures of the running program's window, kept among the build's test
// artefacts: the clips screen with a few real clips, then the settings.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "program_fixture.h"
#include "testkit/test_clip.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ProgramRun;
using test::DesktopProgramTest;
using test::ProgramTest;
using test::read_file;
using test::run_tool;
using test::shell_quote;

class ProgramPictures : public DesktopProgramTest {
protected:
    fs::path clips() const { return home() / "Videos" / "Tarvo Studio"; }

    // A 2-s H.264 + AAC clip made by ffmpeg from one of its test patterns.
    bool make_clip(const std::string& name, const std::string& pattern) {
        fs::create_directories(clips());
        return !test::make_test_clip(clips() / name, {.pattern = pattern, .tone_hz = 330});
    }

    std::string main_window() const {
        auto ids = main_window_ids();
        return ids.empty() ? std::string() : ids.front();
    }

    void screenshot(const std::string& window, const std::string& name) {
        const fs::path dir = TARVO_ARTEFACTS_DIR;
        fs::create_directories(dir);
        const fs::path shot = fs::absolute(dir / name);
        fs::remove(shot);
        const auto r = run_tool("import -window " + window + " " + shell_quote(shot.string()) + " 2>&1");
        ASSERT_TRUE(fs::exists(shot)) << r.out;
        // A window that shows the page, not an empty background.
        EXPECT_GT(fs::file_size(shot), 20000u);
        std::printf("capture : %s\n", shot.c_str());
    }

    // The mean brightness (0 to 1) of a part of a screenshot, or -1 when
    // ImageMagick cannot read it.
    static double mean_of(const fs::path& shot, const std::string& area) {
        const auto r = run_tool("convert " + shell_quote(shot.string()) + " -crop " + area +
                                " +repage -colorspace Gray -format '%[fx:mean]' info: 2>/dev/null");
        try {
            return r.exit_code == 0 ? std::stod(r.out) : -1;
        } catch (const std::exception&) {
            return -1;
        }
    }
};

TEST_F(ProgramPictures, ClipsScreenAndSettingsOfTheRunningProgram) {
    TARVO_REQUIRE_PEER(test::tool_available("ffmpeg") && test::tool_available("xdotool") &&
                           test::tool_available("import"),
                       "ffmpeg, xdotool, imagemagick");
    ASSERT_TRUE(make_clip("Skarnel 2024-06-03 21-14-00.mp4", "testsrc2=size=1280x720:rate=30"));
    ASSERT_TRUE(make_clip("Skarnel 2024-06-02 20-05-00.mp4", "smptehdbars=size=1280x720:rate=30"));
    ASSERT_TRUE(make_clip("Bureau 2024-06-01 18-30-00.mp4", "mandelbrot=size=1280x720:rate=30"));

    // A first start opens the window at once.
    test::write_file(data() / "config.json", test::kNeverStarted);
    ProgramRun first({}, output("first"));
    ASSERT_TRUE(wait_ready(first)) << read_file(output("first"));
    std::string window;
    ASSERT_TRUE(test::wait_until([&] { return !(window = main_window()).empty(); }, 30s)) << read_file(output("first"));
    // The first card's picture (inside its thumbnail, under the account
    // banner): shown once the listener decoded it, never a black box.
    const fs::path shot = fs::absolute(fs::path(TARVO_ARTEFACTS_DIR) / "program_real_clips.png");
    const std::string first_thumb = "110x60+38+212";
    double thumb = -1;
    fs::create_directories(shot.parent_path());
    test::wait_until(
        [&] {
            // The window may still be blank while the page loads.
            run_tool("import -window " + window + " " + shell_quote(shot.string()) + " 2>&1");
            thumb = mean_of(shot, first_thumb);
            return thumb > 0.1;
        },
        30s);
    EXPECT_GT(thumb, 0.1) << "the first card's thumbnail stays black: " << shot;
    screenshot(window, "program_real_clips.png");

    // "Réglages" sits at the right end of the header.
    run_tool("xdotool mousemove --window " + window + " 1118 30 click 1 2>&1");
    std::this_thread::sleep_for(1s);
    screenshot(window, "program_real_settings.png");
    EXPECT_FALSE(first.wait_exit(0ms)) << read_file(output("first"));
}

}  // namespace
}  // namespace tarvo
