/*
 * Checks the banner's placement, fade, outline and monitor choice as pure functions over plain
 * rectangles and times, with no window involved. Each test walks a table of cases whose expected
 * numbers are worked out by hand, so any change to a margin, scale limit or timing shows up here
 * as a failed case.
 */
#include "host/banner_geometry.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using platform::ScreenRect;

// The tables imply the scale is the monitor height over 1080, held between 0.9 and 2.0, with
// lengths cut toward zero: at 720 px, 380 × 0.9 = 342 wide, 74 × 0.9 = 66.6 gives 66, margin 28 ×
// 0.9 = 25.2 gives 25, and x = 1280 − 25 − 342 = 913.
TEST(BannerPlacement, ScaleSizeAndPlaceFollowTheMonitorHeight) {
    struct Case {
        std::optional<ScreenRect> monitor;
        float scale;
        int x, y, w, h, corner;
    } cases[] = {
        {ScreenRect{0, 0, 1920, 1080}, 1.0f, 1512, 28, 380, 74, 14},
        {std::nullopt, 1.0f, 1512, 28, 380, 74, 14},                      // unreadable: 1920 x 1080
        {ScreenRect{0, 0, 3840, 2160}, 2.0f, 3024, 56, 760, 148, 28},      // margin 56
        {ScreenRect{0, 0, 1280, 720}, 0.9f, 913, 25, 342, 66, 12},         // held at 0.9, margin 25
        {ScreenRect{0, 0, 2560, 1440}, 1440.0f / 1080, 2017, 37, 506, 98, 18},
        {ScreenRect{0, 0, 7680, 4320}, 2.0f, 7680 - 56 - 760, 56, 760, 148, 28},  // held at 2.0
        {ScreenRect{1920, 0, 3840, 1080}, 1.0f, 3432, 28, 380, 74, 14},    // a monitor to the right
        {ScreenRect{-1920, -200, 0, 880}, 1.0f, -408, -172, 380, 74, 14},  // left of and above the primary
    };
    for (const auto& c : cases) {
        // The banner sits in the top-right corner of the monitor, so x = right − margin − width
        // and y = top + margin; on the monitor left of the primary that is 0 − 28 − 380 = −408 and
        // −200 + 28 = −172.
        auto p = banner_placement(c.monitor);
        SCOPED_TRACE(testing::Message() << "monitor height " << (c.monitor ? c.monitor->bottom - c.monitor->top : -1));
        EXPECT_FLOAT_EQ(p.scale, c.scale);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
        EXPECT_EQ(p.width, c.w);
        EXPECT_EQ(p.height, c.h);
        EXPECT_EQ(p.corner, c.corner);
    }
}

// The expected values show a 0.15 s fade-in to 238, a hold, a fade-out ending at 3.85 s, then no
// alpha at all; a time before zero is treated as the start.
TEST(BannerAlpha, FadeInHoldFadeOutThenHidden) {
    struct Case {
        double t;
        std::optional<int> alpha;
    } cases[] = {
        {0.0, 0},    {0.075, 119}, {0.1499, 237}, {0.15, 238}, {2.0, 238},       {3.3499, 238},
        {3.6, 119},  {3.84, 4},    {3.849, 0},    {3.85, std::nullopt},         {60.0, std::nullopt},
        {-1.0, 0},
    };
    for (const auto& c : cases) {
        auto a = banner_alpha(c.t);
        // An empty expected alpha means the banner is hidden, so the result itself must be empty
        // rather than zero.
        if (!c.alpha) {
            EXPECT_FALSE(a) << "t=" << c.t;
        } else {
            ASSERT_TRUE(a) << "t=" << c.t;
            EXPECT_EQ(int(*a), *c.alpha) << "t=" << c.t;
        }
    }
}

// Half-open test: a rectangle covers x from r.x up to but not including r.x + width, and likewise
// for y.
bool inside(const std::vector<platform::PaintRect>& rects, int x, int y) {
    for (const auto& r : rects) {
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
    }
    return false;
}

TEST(BannerShape, RoundedCornersWholeMiddle) {
    auto rects = banner_shape(380, 74, 14);
    ASSERT_FALSE(rects.empty());
    // Rows are banded: no overlaps, nothing outside the window.
    int covered = 0;
    for (const auto& r : rects) {
        EXPECT_GE(r.x, 0);
        EXPECT_LE(r.x + r.width, 380);
        EXPECT_GE(r.y, 0);
        EXPECT_LE(r.y + r.height, 74);
        covered += r.width * r.height;
    }
    // Rows 7 to 66 lie outside the 14 px corner curves, so both edge pixels must be painted there.
    for (int y = 7; y < 67; ++y) {
        EXPECT_TRUE(inside(rects, 0, y) && inside(rects, 379, y)) << "row " << y;
    }
    // The four extreme corners and the pixel at (1, 1) fall inside the rounded cut-outs and must
    // stay unpainted.
    for (auto [x, y] : {std::pair{0, 0}, {379, 0}, {0, 73}, {379, 73}, {1, 1}}) {
        EXPECT_FALSE(inside(rects, x, y)) << x << "," << y;
    }
    EXPECT_TRUE(inside(rects, 190, 0));
    EXPECT_TRUE(inside(rects, 190, 73));
    EXPECT_TRUE(inside(rects, 7, 0));
    // Only the four corners are removed, and each removes less than its 14 × 14 square.
    EXPECT_LT(covered, 380 * 74);
    EXPECT_GT(covered, 380 * 74 - 4 * 14 * 14);

    // A zero radius gives one rectangle over the whole window, and a zero width gives nothing.
    auto square = banner_shape(10, 10, 0);
    ASSERT_EQ(square.size(), 1u);
    EXPECT_EQ(square[0], (platform::PaintRect{0, 0, 10, 10}));
    EXPECT_TRUE(banner_shape(0, 74, 14).empty());
}

// The focused window picks the monitor holding most of its area, e.g. 1800 to 2200 has 120 px on
// the left and 280 on the right; otherwise the primary wins, then the first monitor, and an empty
// list gives nothing.
TEST(MonitorPick, FocusedWindowDecidesElsePrimary) {
    using platform::MonitorInfo;
    const ScreenRect left{0, 0, 1920, 1080}, right{1920, 0, 4480, 1440};
    std::vector<MonitorInfo> two = {{left, true}, {right, false}};
    struct Case {
        std::vector<MonitorInfo> monitors;
        std::optional<ScreenRect> focused;
        std::optional<ScreenRect> want;
    } cases[] = {
        {two, std::nullopt, left},
        {two, ScreenRect{2000, 100, 2800, 700}, right},
        {two, ScreenRect{1800, 0, 2200, 500}, right},        // most of it on the right
        {two, ScreenRect{1500, 0, 2000, 500}, left},
        {two, ScreenRect{9000, 9000, 9100, 9100}, left},     // on no monitor
        {{{left, false}, {right, true}}, std::nullopt, right},
        {{{left, false}, {right, false}}, std::nullopt, left},
        {{}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::pick_monitor(c.monitors, c.focused), c.want);
}

}  // namespace
}  // namespace tarvo
