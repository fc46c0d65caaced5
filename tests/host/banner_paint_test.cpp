/*
 * Checks the paint list the banner is drawn from: a background fill, an accent bar, the icon
 * image, then the title and subtitle text, in that order. The tests pin exact rectangles, colours,
 * font sizes and weights at several scales, and how lengths behave when the scale is not a usable
 * number.
 */
#include "host/banner_paint.h"

#include <limits>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using platform::FillStep;
using platform::ImageStep;
using platform::PaintRect;
using platform::TextStep;

// Every test uses the same two texts and colour, so only the scale changes what is drawn.
BannerRequest at_scale(float s) { return BannerRequest{"Clip Skarnel enregistré", "Clip en ligne", kAmber, s}; }

// With no banner request there is nothing to draw, and the list is empty.
TEST(BannerPaint, NothingWithoutABanner) { EXPECT_TRUE(banner_paint(std::nullopt, 380, 74).empty()); }

TEST(BannerPaint, CardAtScaleOne) {
    auto steps = banner_paint(at_scale(1.0f), 380, 74);
    ASSERT_EQ(steps.size(), 5u);
    auto ground = std::get<FillStep>(steps[0]);
    EXPECT_EQ(ground.rect, (PaintRect{0, 0, 380, 74}));
    EXPECT_EQ(ground.colour, (platform::PaintColour{11, 18, 28}));
    auto bar = std::get<FillStep>(steps[1]);
    EXPECT_EQ(bar.rect, (PaintRect{0, 0, 6, 74}));
    EXPECT_EQ(bar.colour, (platform::PaintColour{232, 163, 23}));
    auto icon = std::get<ImageStep>(steps[2]);
    EXPECT_EQ(icon.rect, (PaintRect{18, 16, 42, 42}));
    EXPECT_EQ(icon.image.width, 42);
    auto title = std::get<TextStep>(steps[3]);
    EXPECT_EQ(title.text, "Clip Skarnel enregistré");
    EXPECT_EQ(title.rect, (PaintRect{74, 13, 292, 27}));  // x 74 … 366, y 13 … 40
    EXPECT_EQ(title.pixel_height, 19);
    EXPECT_EQ(title.weight, 600);
    EXPECT_EQ(title.family, "Segoe UI");
    EXPECT_EQ(title.colour, (platform::PaintColour{232, 238, 245}));
    auto subtitle = std::get<TextStep>(steps[4]);
    EXPECT_EQ(subtitle.rect, (PaintRect{74, 41, 292, 25}));  // y 41 … 66
    // 14.5 px at scale 1 becomes 15, so font sizes are rounded to the nearest pixel while
    // rectangle lengths are cut.
    EXPECT_EQ(subtitle.pixel_height, 15);                     // 14.5 rounded away from zero
    EXPECT_EQ(subtitle.weight, 400);
    EXPECT_EQ(subtitle.colour, (platform::PaintColour{138, 155, 176}));
}

TEST(BannerPaint, SizesFollowTheScale) {
    struct Case {
        float s;
        int w, h;
        // bar, icon and text_left are lengths in pixels; title_px and subtitle_px are rounded font
        // heights in pixels.
        int bar, icon, icon_y, title_px, subtitle_px, text_left;
    } cases[] = {
        {2.0f, 760, 148, 12, 84, 32, 38, 29, 148},
        {0.9f, 342, 66, 5, 37, 14, 17, 13, 65},  // 6 x 0.9 = 5.4 cut; 17.1 rounds to 17
        {1440.0f / 1080, 506, 98, 8, 56, 21, 25, 19, 98},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        auto steps = banner_paint(at_scale(c.s), c.w, c.h);
        ASSERT_EQ(steps.size(), 5u);
        EXPECT_EQ(std::get<FillStep>(steps[1]).rect.width, c.bar);
        // The icon's left edge is built with banner_length itself, so this row checks its y and
        // size, not its x.
        EXPECT_EQ(std::get<ImageStep>(steps[2]).rect, (PaintRect{banner_length(18, c.s), c.icon_y, c.icon, c.icon}));
        EXPECT_EQ(std::get<TextStep>(steps[3]).pixel_height, c.title_px);
        EXPECT_EQ(std::get<TextStep>(steps[4]).pixel_height, c.subtitle_px);
        EXPECT_EQ(std::get<TextStep>(steps[3]).rect.x, c.text_left);
    }
}

// Converting a scaled float to int cuts toward zero, NaN gives 0, and infinities saturate at the
// int limits rather than overflowing.
TEST(BannerPaint, LengthsTruncateAndSaturate) {
    EXPECT_EQ(banner_length(6, 0.9f), 5);
    EXPECT_EQ(banner_length(42, 1.0f), 42);
    EXPECT_EQ(banner_length(42, std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(banner_length(42, std::numeric_limits<float>::infinity()), std::numeric_limits<int>::max());
    EXPECT_EQ(banner_length(42, -std::numeric_limits<float>::infinity()), std::numeric_limits<int>::min());
    // A scale that makes no sense draws no icon rather than a huge one.
    auto steps = banner_paint(at_scale(std::numeric_limits<float>::quiet_NaN()), 380, 74);
    // With a NaN scale the icon step is dropped entirely rather than drawn at a size of zero.
    for (const auto& s : steps) EXPECT_FALSE(std::holds_alternative<ImageStep>(s));
}

}  // namespace
}  // namespace tarvo
