#include "host/banner_stage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// A banner window that records what it is asked to do.
class RecordingWindow : public platform::BannerWindow {
public:
    std::optional<platform::ScreenRect> monitor = platform::ScreenRect{0, 0, 1920, 1080};
    std::vector<std::string> calls;
    std::vector<int> alphas;
    bool visible = false;
    platform::PaintRect placed;

    std::optional<platform::ScreenRect> foreground_monitor() override { return monitor; }
    void set_shape(const std::vector<platform::PaintRect>&) override { calls.push_back("shape"); }
    void place_on_top(int x, int y, int w, int h) override {
        calls.push_back("place");
        placed = {x, y, w, h};
        visible = true;
    }
    void invalidate() override { calls.push_back("invalidate"); }
    void set_alpha(uint8_t a) override {
        calls.push_back("alpha " + std::to_string(a));
        alphas.push_back(a);
    }
    void hide() override {
        calls.push_back("hide");
        visible = false;
    }
    void pump() override {}
};

BannerRequest request(std::string title) { return BannerRequest{std::move(title), "sous-titre", kRed, 1.0f}; }

TEST(BannerStage, ShowFadeHoldAndHide) {
    RecordingWindow w;
    BannerStage stage(w);
    stage.show(request("Clip raté"), 100.0);
    stage.tick(100.0);
    EXPECT_EQ(w.calls, (std::vector<std::string>{"shape", "place", "invalidate", "alpha 0", "alpha 0"}));
    EXPECT_EQ(w.placed, (platform::PaintRect{1512, 28, 380, 74}));
    auto current = CurrentBanner::get();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->title, "Clip raté");
    EXPECT_EQ(current->accent, kRed);
    EXPECT_FLOAT_EQ(current->scale, 1.0f);

    stage.tick(100.075);
    EXPECT_EQ(w.alphas.back(), 119);
    stage.tick(102.0);
    EXPECT_EQ(w.alphas.back(), 238);
    stage.tick(103.6);
    EXPECT_EQ(w.alphas.back(), 119);
    EXPECT_TRUE(stage.showing());
    stage.tick(103.84);
    EXPECT_TRUE(stage.showing());
    stage.tick(103.86);
    EXPECT_EQ(w.calls.back(), "hide");
    EXPECT_FALSE(stage.showing());
    EXPECT_FALSE(w.visible);
    // Hidden, but the last banner stays in the slot; idle turns do nothing.
    EXPECT_EQ(CurrentBanner::get()->title, "Clip raté");
    size_t n = w.calls.size();
    stage.tick(200.0);
    EXPECT_EQ(w.calls.size(), n);
}

TEST(BannerStage, SecondRequestReplacesAndRestartsTheTiming) {
    RecordingWindow w;
    BannerStage stage(w);
    stage.show(request("premier"), 0.0);
    stage.tick(0.0);
    stage.tick(2.0);
    w.calls.clear();
    stage.show(request("second"), 2.0);
    // No reset to 0 while a card is on screen: it fades in again from here.
    EXPECT_EQ(w.calls, (std::vector<std::string>{"shape", "place", "invalidate"}));
    EXPECT_EQ(CurrentBanner::get()->title, "second");
    stage.tick(2.0);
    EXPECT_EQ(w.alphas.back(), 0);
    stage.tick(2.05);
    stage.tick(5.84);  // 3.84 s after the second request: still there
    EXPECT_TRUE(stage.showing());
    EXPECT_GT(w.alphas.back(), 0);
    stage.tick(5.86);
    EXPECT_FALSE(stage.showing());
    EXPECT_EQ(w.calls.back(), "hide");
}

// A busy machine: the turns after the show come late. The card still stays
// readable for its time from when it first shows, however late that is, and
// its time is measured on the clock, not in turns.
TEST(BannerStage, LateTurnsDoNotShortenTheCard) {
    struct Case {
        const char* what;
        std::vector<double> turns;  // after the show at 10.0
        double hidden_by;           // the first turn at or after this hides it
    };
    const Case cases[] = {
        {"turns on time", {10.0, 10.016, 10.032, 11.0, 13.0, 13.84, 13.86}, 13.85},
        {"first visible turn 2.5 s late", {10.0, 12.5, 13.0, 14.0, 16.1, 16.3}, 16.2},
        {"no turn at the show itself", {12.0, 15.0, 15.69, 15.71}, 15.7},
        {"one turn every 1.5 s", {10.0, 11.5, 13.0, 14.5, 16.0}, 15.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingWindow w;
        BannerStage stage(w);
        stage.show(request("Clip enregistré"), 10.0);
        std::optional<double> seen_at;
        for (double t : c.turns) {
            stage.tick(t);
            if (!seen_at && !w.alphas.empty() && w.alphas.back() > 0) seen_at = t;
            EXPECT_EQ(stage.showing(), t < c.hidden_by) << "turn at " << t;
        }
        ASSERT_TRUE(seen_at);
        EXPECT_FALSE(stage.showing());
    }
}

TEST(BannerStage, FollowsTheFocusedMonitorAndItsScale) {
    RecordingWindow w;
    BannerStage stage(w);
    w.monitor = platform::ScreenRect{1920, 0, 5760, 2160};
    stage.show(request("4K"), 0.0);
    EXPECT_EQ(w.placed, (platform::PaintRect{5760 - 56 - 760, 56, 760, 148}));
    EXPECT_FLOAT_EQ(CurrentBanner::get()->scale, 2.0f);

    w.monitor = std::nullopt;  // monitors unreadable: 1920 x 1080 at the origin
    stage.show(request("fallback"), 1.0);
    EXPECT_EQ(w.placed, (platform::PaintRect{1512, 28, 380, 74}));
    EXPECT_FLOAT_EQ(CurrentBanner::get()->scale, 1.0f);
}

TEST(BannerAccent, KindsGiveThePaletteColours) {
    EXPECT_EQ(banner_accent(BannerKind::Done), rgb(0, 229, 192));
    EXPECT_EQ(banner_accent(BannerKind::Pending), rgb(232, 163, 23));
    EXPECT_EQ(banner_accent(BannerKind::Failed), rgb(255, 93, 108));
}

}  // namespace
}  // namespace tarvo
