// The running program as a user goes through it: every tab of its window,
// each showing its data (real clips, the fake site's week, the composed
// preview of the built-in engine) and doing its main action with a real click
// on the X server; the peers tell whether the action arrived (the site's
// requests, scene.json, config.json). A picture of each screen is kept among
// the build's test artefacts.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_site.h"
#include "window_program.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::ProgramRun;
using test::read_file;
using test::run_tool;
using test::shell_quote;

using test::Spot;

constexpr Spot kPlanTab{292, 30};
constexpr Spot kSettingsButton{1118, 30};
constexpr Spot kSecondClipCard{270, 275};
constexpr Spot kAddSlot{1083, 143};
constexpr Spot kSlotAdd{760, 560};
constexpr Spot kPauseScene{230, 230};
constexpr Spot kMicSwitch{797, 451};

class ProgramTabs : public test::WindowProgramTest {
protected:
    // How many pixels of an area differ between two pictures (beyond a
    // little noise), or -1 when ImageMagick cannot compare them.
    static long differing_pixels(const fs::path& a, const fs::path& b, const std::string& area) {
        const std::string ca = shell_quote(a.string() + ".crop.png"), cb = shell_quote(b.string() + ".crop.png");
        const auto r = run_tool("convert " + shell_quote(a.string()) + " -crop " + area + " +repage " + ca + " && convert " +
                                shell_quote(b.string()) + " -crop " + area + " +repage " + cb +
                                " && compare -metric AE -fuzz 8% " + ca + " " + cb + " null: 2>&1; rm -f " + ca + " " + cb);
        try {
            return std::stol(r.out);
        } catch (const std::exception&) {
            return -1;
        }
    }

    json file_json(const fs::path& file) const {
        json value = fs::exists(file) ? json::parse(read_file(file), nullptr, false) : json();
        return value.is_object() ? value : json::object();
    }

    test::FakeSite site_;
};

TEST_F(ProgramTabs, EveryTabShowsItsDataAndDoesItsMainAction) {
    TARVO_REQUIRE_PEER(test::tool_available("ffmpeg") && test::tool_available("xdotool") &&
                           test::tool_available("import"),
                       "ffmpeg, xdotool, imagemagick");
    ASSERT_TRUE(site_.running());
    env_.set("TARVO_STUDIO_API", site_.api_base());
    ASSERT_TRUE(make_clip("Skarnel 2024-06-03 21-14-00.mp4", "testsrc2=size=1280x720:rate=30:duration=8"));
    ASSERT_TRUE(make_clip("Bureau 2024-06-01 18-30-00.mp4", "smptehdbars=size=1280x720:rate=30"));

    // A linked user's first start: the window opens at once.
    test::write_file(data() / "config.json", R"({"initialized": false, "game_process": "tarvo-aucun-jeu",
        "token": "jeton-e2e", "steamid": "76561198000000001", "name": "Joueur E2E"})");
    ProgramRun run({}, output("run"));
    ASSERT_TRUE(wait_ready(run)) << read_file(output("run"));
    std::string window;
    ASSERT_TRUE(test::wait_until([&] { return !(window = main_window_ids().empty() ? "" : main_window_ids().front()).empty(); },
                                 30s))
        << read_file(output("run"));

    // Clips: both cards with their pictures, the newest in the player; a
    // click on the second card puts that clip in the player.
    const std::string first_thumb = "130x76+26+134", second_thumb = "130x76+26+237", player = "740x418+410+125";
    EXPECT_TRUE(picture_until(window, "tabs_clips.png",
                              [&](const fs::path& s) {
                                  return measure(s, first_thumb, "mean") > 0.1 && measure(s, second_thumb, "mean") > 0.1 &&
                                         measure(s, player, "standard_deviation") > 0.1;
                              }))
        << "the clips screen lacks a card's picture or the player's";
    const double bars = measure(shots() / "tabs_clips.png", player, "mean");
    click(window, kSecondClipCard);
    EXPECT_TRUE(picture_until(window, "tabs_clips_second.png",
                              [&](const fs::path& s) { return std::abs(measure(s, player, "mean") - bars) > 0.02; }))
        << "the player still shows the first clip";

    // Planning: the fake site's week, then a slot added through the modal.
    const size_t weeks_before = site_.requests("GET /schedule").size();
    click(window, kPlanTab);
    ASSERT_TRUE(site_.wait_for("GET /schedule", weeks_before + 1, 30s)) << log();
    // The grid holds the seven day panels and their cards, not the waiting line.
    const std::string grid = "1148x200+16+180";
    EXPECT_TRUE(picture_until(window, "tabs_planning.png",
                              [&](const fs::path& s) { return measure(s, grid, "standard_deviation") > 0.06; }))
        << "the week is not drawn";
    click(window, kAddSlot);
    std::this_thread::sleep_for(500ms);
    screenshot(window, "tabs_planning_modal.png");
    click(window, kSlotAdd);
    ASSERT_TRUE(site_.wait_for("POST /schedule/slot", 1, 30s)) << log();
    const json slot = site_.requests("POST /schedule/slot").front().json_body();
    EXPECT_EQ(slot.value("start", ""), "21:00");
    EXPECT_EQ(slot.value("end", ""), "23:00");
    EXPECT_EQ(slot.value("kind", ""), "skarnel");
    // The week comes again with the slot in it.
    ASSERT_TRUE(site_.wait_for("GET /schedule", weeks_before + 2, 30s)) << log();
    EXPECT_TRUE(picture_until(window, "tabs_planning_added.png", [&](const fs::path& s) {
        return differing_pixels(shots() / "tabs_planning.png", s, grid) > 500;
    })) << "the added slot is not drawn";

    // Studio: the scene controls, the stage and the chat; a scene button
    // changes the scene the program keeps.
    click(window, test::kStudioTab);
    EXPECT_TRUE(picture_until(window, "tabs_studio.png",
                              [&](const fs::path& s) { return measure(s, "258x170+16+150", "standard_deviation") > 0.06; }))
        << "the studio's scene buttons are not drawn";
    // The composed preview of the screen fills the stage.
    EXPECT_TRUE(picture_until(window, "tabs_studio.png",
                              [&](const fs::path& s) { return measure(s, "400x200+420+200", "standard_deviation") > 0.05; },
                              60s))
        << "the stage shows no preview\n" << log();
    click(window, kPauseScene);
    EXPECT_TRUE(test::wait_until([&] { return file_json(data() / "scene.json").value("scene", "") == "pause"; }, 10s))
        << read_file(data() / "scene.json");
    screenshot(window, "tabs_studio_pause.png");

    // Settings: a switch saves its setting.
    click(window, kSettingsButton);
    std::this_thread::sleep_for(500ms);
    screenshot(window, "tabs_settings.png");
    click(window, kMicSwitch);
    EXPECT_TRUE(test::wait_until([&] { return file_json(data() / "config.json").value("mic", true) == false; }, 10s))
        << read_file(data() / "config.json");
    screenshot(window, "tabs_settings_saved.png");
    EXPECT_FALSE(run.wait_exit(0ms)) << read_file(output("run"));
}

}  // namespace
}  // namespace tarvo
