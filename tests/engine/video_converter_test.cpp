/*
 * Checks the engine's conversion of BGRA frames into NV12. output_size and letterbox_rects are
 * compared with tables of expected sizes and rectangles. create_video_converter and convert_frame
 * are then run on synthetic pictures whose colour is known at every pixel: quadrant_frame builds
 * those pictures, and expect_nv12_colour reads Y, U and V back against test::bt709_limited.
 * expect_nv12_colour sits outside the anonymous namespace so that video_path_test.cpp can declare
 * and reuse it. A converter is made for one source size and one output size, and convert_frame
 * picks its output slot from the frame number it is given.
 */
#include "engine/video_converter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "x_painter.h"

namespace tarvo {
namespace {

using platform::Rect;
using test::Rgb;

// The height drops to max_height only when it is larger, the width follows the aspect ratio, and
// both are floored to even numbers. For example, 1366x766 under 720 gives 1366 × 720 / 766 =
// 1283.97, floored to 1283 and made even as 1282. In the last case the width, 1278, is 1920 × 719
// / 1080 = 1278.2 floored, while the height alone goes from 719 down to 718.
TEST(OutputSize, Table) {
    struct Case {
        uint32_t w, h, max_height;
        FrameSize expected;
    };
    const Case cases[] = {
        {2560, 1440, 1080, {1920, 1080}},
        {1366, 766, 720, {1282, 720}},
        {1280, 720, 1080, {1280, 720}},
        {1920, 1080, 1080, {1920, 1080}},
        {1001, 1081, 1080, {1000, 1080}},  // floor(1001 × 1080 / 1081) = 1000
        {1366, 767, 2000, {1366, 766}},    // no scaling, still even
        {100'000, 50'000, 1080, {2160, 1080}},  // products on 64 bits
        {1920, 1080, 719, {1278, 718}},   // an odd maximum is rounded down too
    };
    for (const auto& c : cases) {
        EXPECT_EQ(output_size(c.w, c.h, c.max_height), c.expected) << c.w << "x" << c.h << " max " << c.max_height;
    }
}

// Expected rectangles read as left, top, right and bottom inside the W×H output. For example,
// 1920x1200 in 1920x1080 is bound by height, so the picture is 1920 × 1080 / 1200 = 1728 wide,
// starts (1920 − 1728) / 2 = 96 from the left and ends at 1824. For 1280x720 in 1281x720 the spare
// column goes to the right, since (1281 − 1280) / 2 rounds down to 0.
TEST(LetterboxRects, Table) {
    struct Case {
        uint32_t w, h, W, H;
        Rect expected;
    };
    const Case cases[] = {
        {1920, 1080, 1280, 720, {0, 0, 1280, 720}},
        {1920, 1200, 1920, 1080, {96, 0, 1824, 1080}},
        {2560, 1080, 1920, 1080, {0, 135, 1920, 945}},
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},
        {1440, 1080, 1920, 1080, {240, 0, 1680, 1080}},
        {1280, 720, 1281, 720, {0, 0, 1280, 720}},
        {1280, 1024, 1920, 1080, {285, 0, 1635, 1080}},
        {1366, 766, 1282, 720, {0, 1, 1282, 719}},
        {100'000, 64, 1920, 1080, {0, 539, 1920, 540}},  // products on 64 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(letterbox_rects(c.w, c.h, c.W, c.H), c.expected) << c.w << "x" << c.h << " in " << c.W << "x" << c.H;
    }
}

// A BGRA picture in four coloured quadrants.
BgraFrame quadrant_frame(uint32_t w, uint32_t h, const Rgb (&c)[4]) {
    BgraFrame f;
    f.width = w;
    f.height = h;
    f.pixels.resize(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // Quadrant index 0 is top left, 1 top right, 2 bottom left and 3 bottom right. With an
            // odd size the middle row or column falls in the lower or right half: for h = 5, rows
            // 2 to 4 are the bottom half.
            const Rgb& q = c[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
            uint8_t* p = &f.pixels[(size_t(y) * w + x) * 4];
            p[0] = q.b;
            p[1] = q.g;
            p[2] = q.r;
            p[3] = 0;  // the unused byte is never read as alpha
        }
    }
    return f;
}

}  // namespace

// Y, U and V of an NV12 frame at a pixel, against the BT.709 limited-range
// values of a colour.
void expect_nv12_colour(const platform::Nv12Frame& f, uint32_t x, uint32_t y, Rgb c, double tolerance,
                        const std::string& what) {
    test::Yuv want = test::bt709_limited(c);
    double got_y = f.y[size_t(y) * f.stride + x];
    // NV12 keeps one interleaved U,V pair per 2×2 block, in a plane of half the height read with
    // the same stride as Y. x & ~1u finds the even column of the pair, so x = 481 reads bytes 480
    // and 481 of chroma row y / 2.
    double got_u = f.uv[size_t(y / 2) * f.stride + (x & ~1u)];
    double got_v = f.uv[size_t(y / 2) * f.stride + (x & ~1u) + 1];
    EXPECT_NEAR(got_y, want.y, tolerance) << what << " Y at " << x << "," << y;
    EXPECT_NEAR(got_u, want.u, tolerance) << what << " U at " << x << "," << y;
    EXPECT_NEAR(got_v, want.v, tolerance) << what << " V at " << x << "," << y;
}

namespace {

constexpr Rgb kColours[4] = {{230, 20, 30}, {10, 200, 40}, {20, 40, 220}, {255, 255, 255}};

TEST(VideoConverter, ConvertsIntoBt709LimitedRange) {
    struct Case {
        uint32_t sw, sh;
        const char* what;
        bool sharp_edges;  // unscaled: no chroma bleeds across an edge on even columns
    };
    const Case cases[] = {{1280, 720, "scaled", false}, {640, 360, "same size", true}};
    for (const auto& c : cases) {
        BgraFrame source = quadrant_frame(c.sw, c.sh, kColours);
        auto converter = create_video_converter(c.sw, c.sh, 640, 360);
        ASSERT_TRUE(converter.ok()) << converter.error().text();
        auto out = convert_frame(converter.value(), source.view(), 0);
        ASSERT_TRUE(out.ok()) << out.error().text();
        const platform::Nv12Frame& f = *out.value();
        ASSERT_EQ(f.width, 640u);
        ASSERT_EQ(f.height, 360u);
        // These are the centres of the four quadrants of the 640x360 output, far from the edges
        // where scaling or shared chroma mixes colours.
        const uint32_t xs[4] = {160, 480, 160, 480}, ys[4] = {90, 90, 270, 270};
        for (int q = 0; q < 4; ++q) {
            expect_nv12_colour(f, xs[q], ys[q], kColours[q], 2.0, std::string(c.what) + " quadrant " + std::to_string(q));
        }
        // White is 235 and black 16 in limited range, never 255 or 0.
        EXPECT_NEAR(f.y[270 * f.stride + 480], 235, 1) << c.what;
        // At the edge x = 320, the chroma pairs 318–319 and 322–323 each lie wholly inside one
        // quadrant, so the unscaled case must keep each quadrant's own chroma there. The scaled
        // case is checked only at the centres.
        if (!c.sharp_edges) continue;
        expect_nv12_colour(f, 318, 90, kColours[0], 2.0, std::string(c.what) + " left of the edge");
        expect_nv12_colour(f, 322, 90, kColours[1], 2.0, std::string(c.what) + " right of the edge");
    }
}

// The same-size pass works on several pixels at once: on noise (every
// channel, every column different) each byte must still be the one the
// BT.709 limited-range formula gives for its own pixels, including the
// columns past the last full group.
TEST(VideoConverter, SameSizePassGivesEachPixelItsOwnValue) {
    // 22 and 1286 are not multiples of 8 or 16, so they end with leftover columns. A height of 6
    // gives three pairs of rows for the chroma.
    const uint32_t widths[] = {8, 16, 22, 1286};
    for (uint32_t w : widths) {
        const uint32_t h = 6;
        std::vector<uint8_t> bgra(size_t(w) * 4 * h);
        uint32_t seed = w;
        // A linear congruential generator seeded with the width fills each byte from its top 8
        // bits, so the noise is the same on every run.
        for (auto& b : bgra) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
        auto converter = create_video_converter(w, h, w, h);
        ASSERT_TRUE(converter.ok()) << converter.error().text();
        auto out = convert_frame(converter.value(), {bgra.data(), w * 4, w, h}, 0);
        ASSERT_TRUE(out.ok()) << out.error().text();
        const platform::Nv12Frame& f = *out.value();
        auto px = [&](uint32_t x, uint32_t y, int channel) { return int(bgra[(size_t(y) * w + x) * 4 + channel]); };
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                // These are fixed-point BT.709 limited-range luma weights. They sum to 56284,
                // which is 219/255 of 65536, so white gives 235. 16 << 16 adds the offset and 1 <<
                // 15 rounds to nearest before the shift.
                const int want = (11966 * px(x, y, 2) + 40254 * px(x, y, 1) + 4064 * px(x, y, 0) + (16 << 16) + (1 << 15)) >> 16;
                ASSERT_EQ(f.y[size_t(y) * f.stride + x], want) << "Y at " << x << "," << y << ", width " << w;
            }
        }
        for (uint32_t y = 0; y < h; y += 2) {
            for (uint32_t x = 0; x + 1 < w; x += 2) {
                auto sum = [&](int ch) { return px(x, y, ch) + px(x + 1, y, ch) + px(x, y + 1, ch) + px(x + 1, y + 1, ch); };
                const int r = sum(2), g = sum(1), b = sum(0);
                // The sum of the four pixels of a 2×2 block is used, so the shift is 18: 16 bits
                // of fixed point plus 2 to average four values. 128 << 18 is the neutral offset
                // and 1 << 17 rounds.
                const int u = (-6596 * r - 22189 * g + 28785 * b + (128 << 18) + (1 << 17)) >> 18;
                const int v = (28785 * r - 26145 * g - 2640 * b + (128 << 18) + (1 << 17)) >> 18;
                ASSERT_EQ(f.uv[size_t(y / 2) * f.stride + x], u) << "U at " << x << "," << y << ", width " << w;
                ASSERT_EQ(f.uv[size_t(y / 2) * f.stride + x + 1], v) << "V at " << x << "," << y << ", width " << w;
            }
        }
    }
}

TEST(VideoConverter, PillarboxAndLetterboxBarsAreBlack) {
    struct Case {
        uint32_t sw, sh, ow, oh;
        std::vector<std::pair<uint32_t, uint32_t>> bars, picture;
    };
    const Case cases[] = {
        // 4:3 into 16:9: picture from x 80 to 560.
        {640, 480, 640, 360, {{10, 180}, {630, 180}, {78, 10}}, {{82, 10}, {320, 180}, {557, 350}}},
        // 21:9 into 16:9: picture from y 135 to 945.
        {2560, 1080, 1920, 1080, {{960, 10}, {960, 1070}, {10, 133}}, {{10, 137}, {960, 540}, {1900, 943}}},
        // The picture exactly fills the area: bars around an unscaled picture.
        {480, 360, 640, 360, {{10, 180}, {78, 180}, {562, 180}, {630, 10}}, {{80, 0}, {320, 180}, {559, 359}}},
        // Odd top (1): the area starts on line 0 for the shared chroma.
        {1366, 766, 1282, 720, {}, {{0, 0}, {641, 360}, {1281, 719}}},
    };
    const Rgb grey{128, 128, 128};
    const Rgb all_grey[4] = {grey, grey, grey, grey};
    for (const auto& c : cases) {
        BgraFrame source = quadrant_frame(c.sw, c.sh, all_grey);
        auto converter = create_video_converter(c.sw, c.sh, c.ow, c.oh);
        ASSERT_TRUE(converter.ok()) << converter.error().text();
        // Frame number 3 has the converter write outputs[3], so the bars are checked in a slot
        // other than the first.
        auto out = convert_frame(converter.value(), source.view(), 3);
        ASSERT_TRUE(out.ok()) << out.error().text();
        std::string what = std::to_string(c.sw) + "x" + std::to_string(c.sh);
        // Black in limited range is Y 16 with U and V at 128, and the 0.5 tolerance asks for
        // exactly those values. A bar point such as x = 78 lies in the last chroma pair, 78–79,
        // before a picture that starts at 80.
        for (auto [x, y] : c.bars) expect_nv12_colour(*out.value(), x, y, Rgb{0, 0, 0}, 0.5, what + " bar");
        for (auto [x, y] : c.picture) expect_nv12_colour(*out.value(), x, y, grey, 2.0, what + " picture");
    }
}

TEST(VideoConverter, SlotFollowsTheFrameNumber) {
    BgraFrame black = quadrant_frame(256, 144, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}});
    auto converter = create_video_converter(256, 144, 256, 144);
    ASSERT_TRUE(converter.ok());
    std::vector<const platform::Nv12Frame*> slots;
    // The last frame number is past 2^32, so the slot must come from the whole 64-bit number:
    // 6,000,000,001 % 6 is 1.
    for (uint64_t i : std::initializer_list<uint64_t>{0, 1, 5, 6, 7, 6'000'000'001}) slots.push_back(convert_frame(converter.value(), black.view(), i).value());
    // Six slots are expected, outputs[frame % 6], so frames 6 and 7 get back the same frames as
    // frames 0 and 1.
    EXPECT_EQ(slots[0], &converter->outputs[0]);
    EXPECT_EQ(slots[1], &converter->outputs[1]);
    EXPECT_EQ(slots[2], &converter->outputs[5]);
    EXPECT_EQ(slots[3], &converter->outputs[0]);
    EXPECT_EQ(slots[4], &converter->outputs[1]);
    EXPECT_EQ(slots[5], &converter->outputs[6'000'000'001 % 6]);
}

TEST(VideoConverter, RefusesWhatItCannotConvert) {
    // A width of 641 cannot be covered by NV12's 2×2 chroma blocks. A zero source width is refused
    // as well.
    EXPECT_FALSE(create_video_converter(640, 480, 641, 360).ok()) << "odd output";
    EXPECT_FALSE(create_video_converter(0, 480, 640, 360).ok());
    auto converter = create_video_converter(640, 480, 640, 360);
    ASSERT_TRUE(converter.ok());
    BgraFrame other = quadrant_frame(320, 240, kColours);
    // The converter was made for 640x480, so a 320x240 frame must fail, with a "(0x" fragment in
    // the error text.
    auto out = convert_frame(converter.value(), other.view(), 0);
    ASSERT_FALSE(out.ok()) << "a frame of another size than the converter's source";
    EXPECT_NE(out.error().text().find("(0x"), std::string::npos);
}

}  // namespace
}  // namespace tarvo
