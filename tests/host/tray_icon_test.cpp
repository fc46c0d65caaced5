/*
 * Checks the tray picture drawn for a status colour. It must be 32×32 RGBA with exact values at
 * chosen pixels: clear corners, solid ground, partly covered edges, the mark in the state colour,
 * and half-and-half edges of the ring. Only the mark's colour may change between colours, and
 * larger sizes must draw the same mark. `pixel` reads one pixel from a row-major buffer of four
 * bytes per pixel.
 */
#include "host/tray_icon.h"

#include <array>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using Px = std::array<int, 4>;

Px pixel(const platform::RgbaImage& img, int x, int y) {
    // The offset is `(y * width + x) * 4`, computed in `size_t`. For example, (16, 0) on a 32-wide
    // image starts at byte 64.
    const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

constexpr Px kClear{0, 0, 0, 0};
constexpr Px kGround{10, 18, 27, 255};

TEST(TrayIcon, Is32By32Rgba) {
    auto img = tray_icon_image(kGrey);
    EXPECT_EQ(img.width, 32);
    EXPECT_EQ(img.height, 32);
    // 32 × 32 pixels × 4 bytes (RGBA) gives 4096 bytes.
    EXPECT_EQ(img.pixels.size(), 4096u);
    EXPECT_TRUE(img.valid());
}

TEST(TrayIcon, KnownPixelsInEveryStateColour) {
    for (Colour c : {kGrey, kCyan, kAmber, kRed}) {
        SCOPED_TRACE(c);
        auto img = tray_icon_image(c);
        const Px fg{red_of(c), green_of(c), blue_of(c), 255};
        // Half ring, half ground: the average of the two, fully opaque.
        const Px mixed{(red_of(c) + 10 + 1) / 2, (green_of(c) + 18 + 1) / 2, (blue_of(c) + 27 + 1) / 2, 255};
        // The four corners and (1, 1) lie outside the rounded ground. Edge midpoints are solid
        // ground. Pixels on the ring and in the centre carry the colour unchanged, and the pixels
        // just beside the ring at x = 3 and x = 6 of row 16 are the rounded mix.
        struct Case {
            int x, y;
            Px want;
        } cases[] = {
            {0, 0, kClear},  {31, 0, kClear},  {0, 31, kClear},         {31, 31, kClear}, {1, 1, kClear},
            {16, 0, kGround}, {0, 16, kGround}, {1, 2, {10, 18, 27, 96}},  // 6 of 16 samples covered
            {15, 15, fg},    {16, 16, fg},     {4, 16, fg},             {5, 16, fg},
            {3, 16, mixed},  {6, 16, mixed},
        };
        for (const auto& k : cases) {
            EXPECT_EQ(pixel(img, k.x, k.y), k.want) << "pixel (" << k.x << ", " << k.y << ")";
        }
    }
}

TEST(TrayIcon, ColoursDifferOnlyInTheMark) {
    auto grey = tray_icon_image(kGrey);
    auto grey_again = tray_icon_image(kGrey | 0xff000000u);  // the top byte is ignored
    EXPECT_EQ(grey.pixels, grey_again.pixels);
    auto red = tray_icon_image(kRed);
    int differing = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            Px a = pixel(grey, x, y), b = pixel(red, x, y);
            // Alpha must match for every pixel, so the colour argument can change only RGB and
            // never which pixels are covered.
            EXPECT_EQ(a[3], b[3]) << "coverage never depends on the colour at " << x << "," << y;
            if (a != b) {
                ++differing;
                // Any pixel that changes colour must belong to the mark, so the plain ground stays
                // the same in every state.
                EXPECT_NE(a, kGround) << "plain ground changed at " << x << "," << y;
            }
        }
    }
    // More than 100 changed pixels shows that the mark itself takes the colour, not just a few
    // edge pixels.
    EXPECT_GT(differing, 100);
}

TEST(TrayIcon, LargerSizesDrawTheSameMark) {
    auto big = tray_icon_pixels(kCyan, 84);
    ASSERT_TRUE(big.valid());
    EXPECT_EQ(pixel(big, 0, 0), kClear);
    // At size 84 the centre (42, 42) must be the pure cyan mark, fully opaque, and (42, 1) the
    // ground. The shape scales with the size.
    EXPECT_EQ(pixel(big, 42, 42), (Px{0, 229, 192, 255}));  // centre of the triangle
    EXPECT_EQ(pixel(big, 42, 1), kGround);
    // A size of zero gives an image that reports itself invalid rather than an empty picture that
    // passes.
    EXPECT_FALSE(tray_icon_pixels(kCyan, 0).valid());
}

}  // namespace
}  // namespace tarvo
