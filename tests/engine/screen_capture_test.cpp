/*
 * Tests the screen capture layer in two parts: pure sizing and timing rules, and live capture from
 * an X server. The live tests, in XCaptureTest, paint known colours into windows through XPainter,
 * poll next_capture_frame directly or through next_fresh_frame, and sample one pixel at the centre
 * of each quadrant of the frame. They check which frame sizes a capture gives, when its buffer is
 * reused, and how growing, shrinking, hidden, closed and unknown windows are reported. They also
 * check what a capture does once its device is gone. Each live test first requires, through
 * TARVO_REQUIRE_PEER, a display and a working painter.
 */
#include "engine/screen_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engine/gpu_device.h"
#include "testkit/testkit.h"
#include "x_painter.h"

namespace tarvo {
namespace {

using test::Rgb;

constexpr Rgb kRed{230, 20, 30}, kGreen{10, 200, 40}, kBlue{20, 40, 220}, kGrey{128, 128, 128};
// Order matches the sample points: top left, top right, bottom left, bottom right.
constexpr Rgb kQuadrants[4] = {kRed, kGreen, kBlue, kGrey};

bool same(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

void expect_quadrants(const BgraFrame& frame, const Rgb (&c)[4], const char* what) {
    uint32_t w = frame.width, h = frame.height;
    // Samples the centre of each quadrant: for a 320×240 frame the points are (80,60), (240,60),
    // (80,180) and (240,180).
    const uint32_t xs[4] = {w / 4, 3 * w / 4, w / 4, 3 * w / 4}, ys[4] = {h / 4, h / 4, 3 * h / 4, 3 * h / 4};
    for (int q = 0; q < 4; ++q) {
        const platform::BgraView v = frame.view();
        Rgb got = test::pixel_at(v.pixels, v.stride, xs[q], ys[q]);
        EXPECT_TRUE(same(got, c[q])) << what << " quadrant " << q << ": " << int(got.r) << "," << int(got.g) << ","
                                     << int(got.b);
    }
}

// The table fits 10,000,000 divided by fps × 5/4 rounded down: 30 fps gives 37.5, taken as 37, and
// 10,000,000 / 37 = 270,270; fps 0 and 1 both give 10,000,000, and the largest fps gives 0.
TEST(CaptureRules, MinUpdateInterval) {
    struct Case {
        uint32_t fps;
        int64_t interval;
    };
    const Case cases[] = {{60, 133'333}, {30, 270'270}, {24, 333'333}, {120, 66'666}, {0, 10'000'000}, {1, 10'000'000},
                          {4'294'967'295u, 0}};
    for (const auto& c : cases) EXPECT_EQ(min_update_interval(c.fps), c.interval) << "fps " << c.fps;
}

// The cases fit this rule: the content size is clipped to the image, rounded down to even, and
// refused when not positive or below 64 on either side. 1367×769 in 1400×800 gives 1366×768, and
// 1920 content in a 50-wide image is clipped to 50 and refused.
TEST(CaptureRules, UsableFrameSize) {
    struct Case {
        int32_t cw, ch;
        uint32_t iw, ih;
        std::optional<FrameSize> expected;
    };
    const Case cases[] = {
        {1920, 1080, 1920, 1080, FrameSize{1920, 1080}},
        {1366, 767, 1366, 767, FrameSize{1366, 766}},
        {1367, 769, 1400, 800, FrameSize{1366, 768}},  // content inside a larger image
        {2560, 1440, 1920, 1080, FrameSize{1920, 1080}},  // never past the image
        {64, 64, 64, 64, FrameSize{64, 64}},
        {65, 65, 65, 65, FrameSize{64, 64}},
        {63, 500, 63, 500, std::nullopt},
        {500, 63, 500, 63, std::nullopt},
        {0, 0, 1920, 1080, std::nullopt},
        {-5, 1080, 1920, 1080, std::nullopt},
        {1920, 1080, 50, 1080, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(usable_frame_size(c.cw, c.ch, c.iw, c.ih), c.expected) << c.cw << "x" << c.ch << " in " << c.iw << "x" << c.ih;
    }
}

TEST(CaptureDevice, WithoutDisplayIsAClearError) {
    struct Case {
        std::optional<std::string> display;
        std::string text_part;
    };
    const Case cases[] = {{std::nullopt, "aucun affichage X (DISPLAY vide) (0x00000006)"},
                          {":4321", "affichage X :4321 injoignable ("}};
    for (const auto& c : cases) {
        // Sets DISPLAY to the case's value, or to none for nullopt, for this iteration.
        test::ScopedEnv env("DISPLAY", c.display);
        auto device = create_gpu_device();
        ASSERT_FALSE(device.ok());
        // Only a substring is matched, since the unreachable-display text goes on past its opening
        // parenthesis.
        EXPECT_NE(device.error().text().find(c.text_part), std::string::npos) << device.error().text();
    }
}

// Pictures come at most 1.25 times per frame: polls until a new one arrives.
platform::Result<bool> next_fresh_frame(ScreenCapture& capture) {
    // Up to 100 polls 10 ms apart, about one second; an error or a new frame is returned at once,
    // and false means nothing new came.
    for (int i = 0; i < 100; ++i) {
        auto got = next_capture_frame(capture);
        if (!got.ok() || got.value()) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class XCaptureTest : public ::testing::Test {
protected:
    // Without a display gpu stays default-built, and the tests check for a display before they use
    // it.
    void SetUp() override {
        if (!test::has_display()) return;
        auto device = create_gpu_device();
        ASSERT_TRUE(device.ok()) << device.error().text();
        gpu = std::move(device.value());
    }
    // Off the visible screen: other tests' windows never cover it, and the
    // window's own pixmap still holds all of it once it is captured.
    Window offscreen_window(int w, int h) { return painter.create_window(2100, 100, w, h); }

    test::XPainter painter;
    GpuDevice gpu;
};

// Same samples as expect_quadrants but without failing, so a retry loop can test a picture
// quietly.
bool quadrants_match(const BgraFrame& frame, const Rgb (&c)[4]) {
    uint32_t w = frame.width, h = frame.height;
    const uint32_t xs[4] = {w / 4, 3 * w / 4, w / 4, 3 * w / 4}, ys[4] = {h / 4, h / 4, 3 * h / 4, 3 * h / 4};
    for (int q = 0; q < 4; ++q) {
        const platform::BgraView v = frame.view();
        if (!same(test::pixel_at(v.pixels, v.stride, xs[q], ys[q]), c[q])) return false;
    }
    return true;
}

TEST_F(XCaptureTest, PrimaryMonitorShowsWhatIsPainted) {
    TARVO_REQUIRE_PEER(test::has_display() && painter.ok(), "serveur X (Xvfb)");
    Window win = painter.create_window(0, 0, 1920, 1080);
    // Item 0 is the primary monitor, captured at 30 fps.
    auto capture = create_capture_item(gpu, 0, 30);
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    EXPECT_EQ(capture->content_width, 1920);
    EXPECT_EQ(capture->content_height, 1080);

    // The screen is shared with the other tests: a window of theirs may pass
    // over ours, so each picture gets a few chances.
    static constexpr Rgb swapped[4] = {kGrey, kBlue, kGreen, kRed};
    using Quadrants = const Rgb(&)[4];
    // std::ref lets both arrays sit in one initializer list as the same reference type; the second
    // pass checks a repaint in swapped colours.
    for (Quadrants colours : {std::ref(kQuadrants), std::ref(swapped)}) {
        // Each pass maps and repaints up to five times and stops at the first matching picture;
        // only the last picture is asserted.
        for (int attempt = 0; attempt < 5; ++attempt) {
            painter.map(win);
            painter.quadrants(win, 1920, 1080, colours);
            auto got = next_fresh_frame(capture.value());
            ASSERT_TRUE(got.ok()) << got.error().text();
            ASSERT_TRUE(got.value()) << "a new picture once the screen changed";
            ASSERT_EQ(capture->frame_width, 1920u);
            ASSERT_EQ(capture->frame_height, 1080u);
            if (quadrants_match(*capture->frame, colours)) break;
        }
        expect_quadrants(*capture->frame, colours, "screen");
    }
    // Dropping the session must release the held frame.
    drop_capture_session(capture.value());
    EXPECT_FALSE(capture->frame);
    painter.destroy(win);
}

TEST_F(XCaptureTest, WindowFrameIsEvenAndReusedWhileTheSizeStays) {
    TARVO_REQUIRE_PEER(test::has_display() && painter.ok(), "serveur X (Xvfb)");
    // 767 rows is odd, so the frame is cut to 766.
    Window win = offscreen_window(1366, 767);
    auto capture = create_capture_item(gpu, win, 60);
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    painter.quadrants(win, 1366, 767, kQuadrants);

    auto got = next_capture_frame(capture.value());
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(got.value());
    EXPECT_EQ(capture->frame_width, 1366u);
    EXPECT_EQ(capture->frame_height, 766u);
    expect_quadrants(*capture->frame, kQuadrants, "window");
    // Kept so that the next picture of the same size can be shown to land in this buffer again.
    const uint8_t* buffer = capture->frame->view().pixels;
    // An empty pixels vector means the view points into the source's buffer rather than a copy.
    EXPECT_TRUE(capture->frame->pixels.empty()) << "read in place, not copied";

    auto nothing_new = next_capture_frame(capture.value());
    ASSERT_TRUE(nothing_new.ok());
    EXPECT_FALSE(nothing_new.value()) << "no drawing since the last picture";
    ASSERT_TRUE(capture->frame) << "the newest picture stays";

    const Rgb swapped[4] = {kBlue, kRed, kGrey, kGreen};
    painter.quadrants(win, 1366, 767, swapped);
    got = next_fresh_frame(capture.value());
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got.value());
    EXPECT_EQ(capture->frame->view().pixels, buffer) << "same size, same frame buffer";
    expect_quadrants(*capture->frame, swapped, "window repainted");
    painter.destroy(win);
}

TEST_F(XCaptureTest, GrowingWindowIsFirstCopiedAtItsOldSize) {
    TARVO_REQUIRE_PEER(test::has_display() && painter.ok(), "serveur X (Xvfb)");
    Window win = offscreen_window(640, 480);
    auto capture = create_capture_item(gpu, win, 30);
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    painter.quadrants(win, 640, 480, kQuadrants);
    ASSERT_TRUE(next_capture_frame(capture.value()).value());
    EXPECT_EQ(capture->frame_width, 640u);

    painter.resize(win, 800, 600);
    painter.quadrants(win, 800, 600, kQuadrants);
    auto got = next_fresh_frame(capture.value());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(got.value());
    EXPECT_EQ(capture->content_width, 800);
    // The first fresh picture after the resize is still 640×480 although content_width already
    // reads 800; the next one has the new size.
    EXPECT_EQ(capture->frame_width, 640u) << "the picture taken before the buffers grew";
    EXPECT_EQ(capture->frame_height, 480u);

    got = next_fresh_frame(capture.value());
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(got.value());
    EXPECT_EQ(capture->frame_width, 800u);
    EXPECT_EQ(capture->frame_height, 600u);
    expect_quadrants(*capture->frame, kQuadrants, "grown window");

    painter.resize(win, 300, 200);
    painter.quadrants(win, 300, 200, kQuadrants);
    // Two polls after the shrink to 300×200, each reading every byte of the held frame.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(next_fresh_frame(capture.value()).ok()) << "shrinking never reads past the window";
        // Whatever buffers the source made anew, the frame held stays readable.
        // (Read whole: the sanitizer sees a read of freed memory.)
        ASSERT_TRUE(capture->frame);
        const platform::BgraView v = capture->frame->view();
        uint64_t sum = 0;
        for (uint32_t y = 0; y < v.height; ++y) {
            for (uint32_t x = 0; x < v.width * 4; ++x) sum += v.pixels[size_t(y) * v.stride + x];
        }
        // Nonzero because every painted colour has some nonzero channel.
        EXPECT_GT(sum, 0u);
    }
    EXPECT_EQ(capture->frame_width, 300u);
    EXPECT_EQ(capture->frame_height, 200u);
    painter.destroy(win);
}

TEST_F(XCaptureTest, TinyWindowNeverGivesAFrame) {
    TARVO_REQUIRE_PEER(test::has_display() && painter.ok(), "serveur X (Xvfb)");
    // 50 columns is below the 64 that usable_frame_size needs, so repeated paints never give a
    // frame.
    Window win = offscreen_window(50, 300);
    auto capture = create_capture_item(gpu, win, 30);
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    for (int i = 0; i < 3; ++i) {
        painter.fill(win, 0, 0, 50, 300, kRed);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the picture interval
        auto got = next_capture_frame(capture.value());
        ASSERT_TRUE(got.ok());
        EXPECT_FALSE(got.value());
    }
    EXPECT_FALSE(capture->frame);
    painter.destroy(win);
}

TEST_F(XCaptureTest, WindowStateExistenceAndDisappearance) {
    TARVO_REQUIRE_PEER(test::has_display() && painter.ok(), "serveur X (Xvfb)");
    platform::CaptureDevice& device = *gpu.device;
    Window win = offscreen_window(320, 240);
    EXPECT_TRUE(device.window_exists(win));
    EXPECT_FALSE(device.window_minimised(win));
    // IconicState in WM_STATE and the hidden net-wm state each count as minimised; NormalState
    // clears it.
    painter.set_wm_state(win, IconicState);
    EXPECT_TRUE(device.window_minimised(win));
    painter.set_wm_state(win, NormalState);
    EXPECT_FALSE(device.window_minimised(win));
    painter.set_net_wm_hidden(win);
    EXPECT_TRUE(device.window_minimised(win));

    auto capture = create_capture_item(gpu, win, 30);
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    painter.quadrants(win, 320, 240, kQuadrants);
    ASSERT_TRUE(next_fresh_frame(capture.value()).value());

    // Minimised: nothing to capture, and no failure.
    painter.unmap(win);
    // next_fresh_frame gives up after its polls and reports false.
    auto hidden = next_fresh_frame(capture.value());
    ASSERT_TRUE(hidden.ok()) << hidden.error().text();
    EXPECT_FALSE(hidden.value());
    painter.map(win);
    const Rgb swapped[4] = {kGreen, kGrey, kRed, kBlue};
    painter.quadrants(win, 320, 240, swapped);
    auto shown = next_fresh_frame(capture.value());
    ASSERT_TRUE(shown.ok()) << shown.error().text();
    EXPECT_TRUE(shown.value());
    expect_quadrants(*capture->frame, swapped, "window shown again");

    painter.destroy(win);
    // After destroy the device reports the window neither existing nor minimised, and polling its
    // capture is not an error.
    EXPECT_FALSE(device.window_exists(win));
    EXPECT_FALSE(device.window_minimised(win));
    auto got = next_capture_frame(capture.value());
    ASSERT_TRUE(got.ok()) << "a closed window is nothing to capture, not a failure: " << got.error().text();
    EXPECT_FALSE(got.value());
}

TEST_F(XCaptureTest, UnknownWindowIsRefusedAndTheRunningCaptureGoesOn) {
    TARVO_REQUIRE_PEER(test::has_display() && painter.ok(), "serveur X (Xvfb)");
    Window running = offscreen_window(320, 240);
    auto capture = create_capture_item(gpu, running, 30);
    ASSERT_TRUE(capture.ok()) << capture.error().text();

    // A window created and destroyed at once gives an id the server no longer knows.
    Window gone = offscreen_window(100, 100);
    painter.destroy(gone);
    auto refused = create_capture_item(gpu, gone, 30);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, 3u) << "BadWindow";
    // The code also appears in the text as eight hex digits in parentheses.
    EXPECT_NE(refused.error().text().find("(0x00000003)"), std::string::npos) << refused.error().text();

    // The refusal must leave the first capture working.
    painter.quadrants(running, 320, 240, kQuadrants);
    auto got = next_fresh_frame(capture.value());
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_TRUE(got.value());
    expect_quadrants(*capture->frame, kQuadrants, "running capture");
    painter.destroy(running);
}

TEST_F(XCaptureTest, CaptureThatOutlivesItsDeviceFailsCleanly) {
    TARVO_REQUIRE_PEER(test::has_display() && painter.ok(), "serveur X (Xvfb)");
    auto capture = create_capture_item(gpu, 0, 30);
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    // Resets gpu.device while the capture is still alive; the next poll returns an error with this
    // text rather than a frame.
    gpu.device.reset();
    auto got = next_capture_frame(capture.value());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "affichage X fermé (0x0000006B)");
}

}  // namespace
}  // namespace tarvo
