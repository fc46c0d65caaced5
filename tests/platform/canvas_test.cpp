// The drawing canvas on pictures in memory: fills and images checked pixel by
// pixel, text by its measures (the desktop's real fonts) and by where its
// colours land.
#include "platform/canvas.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/bgra_picture.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using platform::CanvasColour;
using platform::CanvasRect;

using test::at;
using test::kBackground;
using test::near;
using test::Picture;
using test::Px;

// A 2 × 2 RGBA PNG: opaque red, green at alpha 128 / transparent blue, opaque white.
const uint8_t kRgbaPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d,
    0x24, 0x00, 0x00, 0x00, 0x14, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
    0x1f, 0x08, 0x1b, 0x18, 0xc0, 0x34, 0x10, 0x00, 0x00, 0x3f, 0xd7, 0x08, 0x79, 0x8f, 0x13, 0x8a,
    0x8a, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

// Every test gets a fresh canvas plus a temporary folder for image files. Frames are bracketed by
// begin() and end(), and the text helpers default to Segoe UI at 20 px, weight 400, on one line.
class CanvasTest : public ::testing::Test {
protected:
    CanvasTest() {
        auto made = platform::create_canvas();
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().text());
        // When creation fails, the failure is recorded and canvas stays empty.
        if (made) canvas = std::move(made.value());
    }
    void begin(const Picture& picture) {
        auto begun = canvas->begin_frame(picture.view());
        ASSERT_TRUE(begun.ok()) << begun.error().text();
    }
    platform::BgraView end() {
        auto frame = canvas->end_frame();
        EXPECT_TRUE(frame.ok()) << (frame.ok() ? "" : frame.error().text());
        // A failed end_frame yields a default view, so the pixel checks that follow fail too.
        return frame.ok() ? frame.value() : platform::BgraView{};
    }
    std::unique_ptr<platform::TextLayout> layout(std::string text, float width, int lines = 1,
                                                 std::string family = "Segoe UI", float size = 20,
                                                 uint32_t weight = 400) {
        platform::TextBlock block;
        block.text = std::move(text);
        block.font = {std::move(family), weight, 5, size};
        block.width = width;
        block.max_lines = lines;
        return canvas->layout_text(block);
    }
    // Pixels of the rectangle near `colour`.
    static int count(const platform::BgraView& v, int x0, int y0, int x1, int y1, Px colour, int tolerance = 40) {
        // The rectangle is half-open, x0 ≤ x < x1 and y0 ≤ y < y1, so (0, 0, 10, 60) tests 600
        // pixels.
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (near(at(v, x, y), colour, tolerance)) ++n;
        return n;
    }

    test::TempDir dir;
    std::unique_ptr<platform::Canvas> canvas;
};

TEST_F(CanvasTest, FrameStartsFromTheBackgroundAndRefusesBadPictures) {
    Picture picture(40, 30);
    begin(picture);
    const auto v = end();
    EXPECT_EQ(v.width, 40u);
    EXPECT_EQ(v.height, 30u);
    // 40 pixels of four bytes need at least 160 bytes per row.
    EXPECT_GE(v.stride, 160u);
    EXPECT_TRUE(near(at(v, 0, 0), kBackground, 0));
    EXPECT_TRUE(near(at(v, 39, 29), kBackground, 0));

    const uint8_t pixel[4] = {};
    const struct {
        const char* name;
        // The fields are pixels, stride, width, height: a stride of 3 bytes cannot hold one
        // four-byte pixel.
        platform::BgraView view;
    } bad[] = {
        {"zero width", {pixel, 4, 0, 1}},
        {"zero height", {pixel, 4, 1, 0}},
        {"no pixels", {nullptr, 4, 1, 1}},
        {"rows shorter than the width", {pixel, 3, 1, 1}},
    };
    for (const auto& c : bad) {
        auto begun = canvas->begin_frame(c.view);
        EXPECT_FALSE(begun.ok()) << c.name;
        if (!begun.ok()) {
            // Every refusal has to name the size in its message.
            EXPECT_NE(begun.error().text().find("size"), std::string::npos) << begun.error().text();
        }
    }

    // A frame of another size after a refused one starts clean.
    Picture small(8, 8, {1, 2, 3});
    begin(small);
    const auto again = end();
    EXPECT_EQ(again.width, 8u);
    // The corner keeps the picture's own colour, so a frame starts from what the picture holds.
    EXPECT_TRUE(near(at(again, 7, 7), {1, 2, 3}, 0));
}

TEST_F(CanvasTest, FillsBlendAndRoundCorners) {
    Picture picture(200, 100);
    begin(picture);
    // Rectangles are left, top, right, bottom with right and bottom excluded, which is why pixel
    // 50 below stays background.
    canvas->fill({10, 10, 50, 50}, {1, 0, 0});
    canvas->fill({60, 10, 100, 50}, {1, 1, 1, 0.5f});
    canvas->fill_rounded({110, 10, 190, 90}, 20, {0, 1, 0});
    canvas->fill_rounded({10, 60, 50, 90}, 0, {0, 0, 1});
    const auto v = end();

    EXPECT_TRUE(near(at(v, 30, 30), {255, 0, 0}, 0)) << at(v, 30, 30);
    EXPECT_TRUE(near(at(v, 9, 30), kBackground, 0));
    EXPECT_TRUE(near(at(v, 50, 30), kBackground, 0)) << "the right edge is outside";
    // Half-alpha white over the background lands halfway between the two, within near's default
    // tolerance.
    EXPECT_TRUE(near(at(v, 80, 30), {148, 173, 198})) << at(v, 80, 30);
    // Rounded: the middle and the edges' middles are filled, the corner is not.
    EXPECT_TRUE(near(at(v, 150, 50), {0, 255, 0}, 0));
    EXPECT_TRUE(near(at(v, 111, 50), {0, 255, 0}, 0));
    EXPECT_TRUE(near(at(v, 150, 11), {0, 255, 0}, 0));
    // The 20-pixel corner arc is centred at (130, 30), and pixel (111, 11) has its centre about 26
    // pixels from there, so it lies outside the arc; (188, 88) sits the same way from (170, 70).
    EXPECT_TRUE(near(at(v, 111, 11), kBackground, 0)) << at(v, 111, 11);
    EXPECT_TRUE(near(at(v, 188, 88), kBackground, 0)) << at(v, 188, 88);
    // Radius 0: square corners.
    EXPECT_TRUE(near(at(v, 10, 60), {0, 0, 255}, 0)) << at(v, 10, 60);
}

TEST_F(CanvasTest, RadiusIsCutToHalfTheShorterSide) {
    Picture picture(100, 40);
    begin(picture);
    // A 1000-pixel radius on a 20-pixel-high bar gives a pill, not nothing.
    canvas->fill_rounded({10, 10, 90, 30}, 1000, {1, 1, 0});
    const auto v = end();
    EXPECT_TRUE(near(at(v, 50, 20), {255, 255, 0}, 0));
    // The bar is 20 high, so the radius drops to 10. (21, 20) lies in the end cap centred at (20,
    // 20); (10, 10) is about 13.4 from that centre, so it stays background.
    EXPECT_TRUE(near(at(v, 21, 20), {255, 255, 0}, 0));
    EXPECT_TRUE(near(at(v, 10, 10), kBackground, 0));
}

TEST_F(CanvasTest, GradientKeepsItsEndColoursBeyondItsEnds) {
    Picture picture(10, 100);
    begin(picture);
    // The gradient runs from y 20 to y 80. Row 50 is (50 − 20) / 60 = halfway along it, hence
    // about 128 red and 128 blue.
    canvas->fill_gradient({0, 0, 10, 100}, 20, 80, {1, 0, 0}, {0, 0, 1});
    const auto v = end();
    EXPECT_TRUE(near(at(v, 5, 5), {255, 0, 0}));
    EXPECT_TRUE(near(at(v, 5, 50), {128, 0, 128}, 6)) << at(v, 5, 50);
    EXPECT_TRUE(near(at(v, 5, 95), {0, 0, 255}));
}

TEST_F(CanvasTest, DecodedImageIsPremultipliedAndDrawnScaled) {
    test::write_file(dir.path() / "quad.png", std::string(reinterpret_cast<const char*>(kRgbaPng), sizeof kRgbaPng));
    auto image = platform::decode_image_file(dir.path() / "quad.png");
    ASSERT_TRUE(image.ok()) << image.error().text();
    EXPECT_EQ(image.value()->width(), 2u);
    EXPECT_EQ(image.value()->height(), 2u);

    Picture picture(60, 60);
    begin(picture);
    canvas->draw_image(*image.value(), 10, 10, 2, 2, 1.0);    // as it is
    // A 2-pixel image stretched to 40 makes each source pixel a 20 × 20 square, so the quarters
    // span 20–40 and 40–60.
    canvas->draw_image(*image.value(), 20, 20, 40, 40, 0.5);  // 20 times larger, half seen
    const auto v = end();
    EXPECT_TRUE(near(at(v, 10, 10), {255, 0, 0}, 0)) << at(v, 10, 10);
    // Green at alpha 128 over the background.
    EXPECT_TRUE(near(at(v, 11, 10), {20, 173, 70})) << at(v, 11, 10);
    EXPECT_TRUE(near(at(v, 10, 11), kBackground, 0)) << "transparent";
    EXPECT_TRUE(near(at(v, 11, 11), {255, 255, 255}, 0));
    EXPECT_TRUE(near(at(v, 12, 10), kBackground, 0)) << "nothing beyond the image";
    // Scaled: each quarter's middle is its pixel, here at half opacity.
    EXPECT_TRUE(near(at(v, 25, 25), {148, 45, 70})) << at(v, 25, 25);
    EXPECT_TRUE(near(at(v, 55, 55), {148, 173, 198})) << at(v, 55, 55);
    // Column 19 is just left of the scaled image.
    EXPECT_TRUE(near(at(v, 19, 25), kBackground, 0));
    EXPECT_TRUE(near(at(v, 59, 59), {148, 173, 198})) << "the last pixel keeps the edge's colour";
}

TEST_F(CanvasTest, UnreadableImagesGiveTheDecodersMessage) {
    test::write_file(dir.path() / "text.png", "pas une image");
    // The second file is a PNG cut after 30 bytes: a missing, a foreign and a truncated file must
    // each give a non-empty message from both decoders.
    test::write_file(dir.path() / "cut.png", std::string(reinterpret_cast<const char*>(kRgbaPng), 30));
    for (const char* name : {"missing.png", "text.png", "cut.png"}) {
        auto image = platform::decode_image_file(dir.path() / name);
        ASSERT_FALSE(image.ok()) << name;
        EXPECT_FALSE(image.error().message.empty()) << name;
        auto scaled = platform::decode_image_scaled(dir.path() / name, 4, 4);
        ASSERT_FALSE(scaled.ok()) << name;
        EXPECT_FALSE(scaled.error().message.empty()) << name;
    }
}

TEST_F(CanvasTest, ScaledDecodingGivesBgraRowsWithTheFilesAlpha) {
    test::write_file(dir.path() / "quad.png", std::string(reinterpret_cast<const char*>(kRgbaPng), sizeof kRgbaPng));
    auto scaled = platform::decode_image_scaled(dir.path() / "quad.png", 4, 6);
    ASSERT_TRUE(scaled.ok()) << scaled.error().text();
    const std::vector<uint8_t>& b = scaled.value();
    // The output is packed with no row padding: 4 × 6 pixels × 4 bytes = 96.
    ASSERT_EQ(b.size(), 4u * 6 * 4);
    // Scaling 2× across and 3× down puts the source's corners at (0, 0), (3, 5) and (0, 5).
    auto px = [&](int x, int y) { return &b[(static_cast<size_t>(y) * 4 + x) * 4]; };
    EXPECT_EQ(px(0, 0)[2], 255);  // red, opaque, in B G R A order
    EXPECT_EQ(px(0, 0)[0], 0);
    EXPECT_EQ(px(0, 0)[3], 255);
    EXPECT_EQ(px(3, 5)[0], 255);  // white
    EXPECT_EQ(px(3, 5)[3], 255);
    EXPECT_EQ(px(0, 5)[3], 0);  // transparent
}

TEST_F(CanvasTest, ImageBrushMirrorsFlipsAndTiles) {
    // Left half red, right half blue.
    auto image = platform::make_opaque_image(4, 2);
    ASSERT_TRUE(image.ok()) << image.error().text();
    std::vector<uint8_t> rows(4 * 2 * 4);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            uint8_t* p = &rows[(y * 4 + x) * 4];
            // B, G, R byte order: the first two columns get red, the other two blue.
            p[0] = x < 2 ? 0 : 255, p[1] = 0, p[2] = x < 2 ? 255 : 0;
        }
    // A row is 4 pixels of 4 bytes, hence 16.
    image.value()->write_rows(rows.data(), 16);

    Picture picture(100, 60);
    begin(picture);
    canvas->fill_rounded_image({0, 0, 40, 20}, 0, *image.value(), 10, 10, 0, 0);
    // A scale of −10 with its origin at x 90 draws the image right to left from 90. Red therefore
    // ends up near 85 and blue near 55, the reverse of the rectangle at 0.
    canvas->fill_rounded_image({50, 0, 90, 20}, 0, *image.value(), -10, 10, 90, 0);  // mirrored
    canvas->paint_tiled(*image.value(), {0, 30, 100, 40}, 2, 1.0);
    const auto v = end();
    EXPECT_TRUE(near(at(v, 5, 10), {255, 0, 0}, 0)) << at(v, 5, 10);
    EXPECT_TRUE(near(at(v, 35, 10), {0, 0, 255}, 0)) << at(v, 35, 10);
    EXPECT_TRUE(near(at(v, 55, 10), {0, 0, 255}, 0)) << at(v, 55, 10);
    EXPECT_TRUE(near(at(v, 85, 10), {255, 0, 0}, 0)) << at(v, 85, 10);
    // Tiles of 8 pixels (4 at scale 2) repeat inside the clip only.
    EXPECT_TRUE(near(at(v, 1, 35), {255, 0, 0}, 8)) << at(v, 1, 35);
    // At scale 2 the 4-pixel image becomes an 8-pixel tile: red over 0–4, blue over 4–8, red again
    // from 8.
    EXPECT_TRUE(near(at(v, 6, 35), {0, 0, 255}, 8)) << at(v, 6, 35);
    EXPECT_TRUE(near(at(v, 9, 35), {255, 0, 0}, 8)) << at(v, 9, 35);
    EXPECT_TRUE(near(at(v, 5, 29), kBackground, 0));
    // The clip spans rows 30–39, so rows 29 and 40 stay untouched.
    EXPECT_TRUE(near(at(v, 5, 40), kBackground, 0));
}

TEST_F(CanvasTest, TextIsMeasuredWrappedAndCut) {
    const std::string sentence = "Reste dans le chat, ça repart dans un instant avec la suite de la partie.";
    // One line's height comes from text with a cap and a descender, and every case below is
    // measured against it.
    const float line = layout("Xg", 500)->height();
    ASSERT_GT(line, 15.0f);
    ASSERT_LT(line, 40.0f);

    const struct {
        const char* name;
        std::string text;
        float width;
        int max_lines;
        int want_lines;
        bool fills;  // reaches (nearly) the whole width
    } cases[] = {
        {"empty", "", 200, 1, 1, false},
        {"short on one line", "GG", 500, 1, 1, false},
        {"long cut on one line", sentence, 150, 1, 1, true},
        {"long on two lines, the second cut", sentence, 150, 2, 2, true},
        {"long on four lines", sentence, 150, 4, 4, true},
        {"short with room for four lines", "GG la rafale", 500, 4, 1, false},
        {"one long word broken inside", "Anticonstitutionnellement", 60, 4, 4, true},
    };
    for (const auto& c : cases) {
        auto l = layout(c.text, c.width, c.max_lines);
        EXPECT_EQ(l->line_count(), c.want_lines) << c.name;
        // The height may stray 2 pixels per line. The width must never pass the box, and text that
        // is cut or broken must still use more than 60% of it.
        EXPECT_NEAR(l->height(), line * c.want_lines, 2.0f * c.want_lines) << c.name;
        EXPECT_LE(l->width(), c.width + 0.5f) << c.name;
        if (c.fills) {
            EXPECT_GT(l->width(), c.width * 0.6f) << c.name;
        }
    }
    // Empty text still counts as one line but has no width.
    EXPECT_EQ(layout("", 200)->width(), 0.0f);
}

TEST_F(CanvasTest, TextMeasuresFollowTheFont) {
    const float regular = layout("PROCHAINS STREAMS", 2000)->width();
    EXPECT_GT(regular, 100.0f);
    EXPECT_LT(regular, 300.0f);
    // Doubling the size must double the width within 10%.
    EXPECT_NEAR(layout("PROCHAINS STREAMS", 2000, 1, "Segoe UI", 40)->width(), 2 * regular, 0.1f * regular)
        << "twice the size, twice the width";
    EXPECT_GT(layout("PROCHAINS STREAMS", 2000, 1, "Segoe UI", 20, 700)->width(), regular * 1.02f) << "bold";
    // The condensed family the scene's game look asks for is found: narrower.
    EXPECT_LT(layout("PROCHAINS STREAMS", 2000, 1, "Bahnschrift")->width(), regular * 0.95f);
    // Sizes within a quarter pixel share a font; further ones do not.
    EXPECT_GT(layout("PROCHAINS STREAMS", 2000, 1, "Segoe UI", 20.5f)->width(), regular);
}

TEST_F(CanvasTest, TextDrawsInItsColourAndItsSpansColours) {
    Picture picture(400, 60, {0, 0, 0});
    begin(picture);
    platform::TextBlock block;
    block.text = "ROUGE BLEU";
    block.font = {"Segoe UI", 700, 5, 40};
    block.width = 400;
    // The span turns the first five characters, "ROUGE", red; the rest take the blue passed to
    // draw_text.
    block.spans.push_back({0, 5, 0, 0, CanvasColour{1, 0, 0}});
    auto text = canvas->layout_text(block);
    canvas->draw_text(*text, 0, 0, {0, 0, 1});
    const auto first = layout("ROUGE", 400, 1, "Segoe UI", 40, 700)->width();
    const auto v = end();
    // The split column is the width of "ROUGE" on its own in the same font, so red ink must stay
    // left of it and blue right of it.
    const int split = static_cast<int>(first);
    EXPECT_GT(count(v, 0, 0, split, 60, {255, 0, 0}), 50);
    EXPECT_EQ(count(v, 0, 0, split, 60, {0, 0, 255}), 0);
    EXPECT_GT(count(v, split, 0, 400, 60, {0, 0, 255}), 50);
    EXPECT_EQ(count(v, split, 0, 400, 60, {255, 0, 0}), 0);
    EXPECT_EQ(count(v, 0, 50, 400, 60, {0, 0, 255}), 0) << "drawn from the top";

    // Line by line on baselines: the second line's ink sits under the first's.
    Picture lines(200, 200, {0, 0, 0});
    begin(lines);
    auto two = layout("UN DEUX", 60, 2, "Segoe UI", 30, 700);
    ASSERT_EQ(two->line_count(), 2);
    // The arguments are line index, x and baseline y. Ink sits above each baseline, hence the
    // bands 10–41 and 110–141 and the empty gap between them.
    canvas->draw_text_line(*two, 0, 0, 40, {1, 1, 1});
    canvas->draw_text_line(*two, 1, 0, 140, {1, 1, 1});
    canvas->draw_text_line(*two, 2, 0, 190, {1, 1, 1});  // no such line: nothing
    const auto w = end();
    EXPECT_GT(count(w, 0, 10, 200, 41, {255, 255, 255}, 80), 30);
    EXPECT_GT(count(w, 0, 110, 200, 141, {255, 255, 255}, 80), 30);
    EXPECT_EQ(count(w, 0, 45, 200, 105, {255, 255, 255}, 80), 0);
    EXPECT_EQ(count(w, 0, 150, 200, 200, {255, 255, 255}, 80), 0);
    // Asking for a line past the end draws nothing and leaves the canvas error-free.
    EXPECT_TRUE(canvas->status().ok());
}

}  // namespace
}  // namespace tarvo
