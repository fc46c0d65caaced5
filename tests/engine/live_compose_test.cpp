// The live scene composed over a picture that the screen capture really took
// under Xvfb, then converted for the encoder as the capture loop does.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/gpu_device.h"
#include "engine/png_writer.h"
#include "engine/screen_capture.h"
#include "engine/video_converter.h"
#include "studio/scene_renderer.h"
#include "testkit/testkit.h"
#include "x_painter.h"

#ifndef TARVO_ARTEFACTS_DIR
// Output directory for the PNG snapshot when the build does not define one.
#define TARVO_ARTEFACTS_DIR "artefacts"
#endif

namespace tarvo {

// Used below to check a converted NV12 pixel against an expected RGB colour within a tolerance,
// with what naming the spot in failures.
void expect_nv12_colour(const platform::Nv12Frame& f, uint32_t x, uint32_t y, test::Rgb c, double tolerance,
                        const std::string& what);

namespace {

using test::Rgb;
using namespace std::chrono_literals;

// The checks below find [0] in the top-left, [2] in the bottom-left and [3] in the bottom-right
// quadrant of the 1920×1080 window.
constexpr Rgb kColours[4] = {{230, 20, 30}, {10, 200, 40}, {20, 40, 220}, {240, 240, 240}};

// Linear blend weighted by alpha toward above, rounded per channel. For example, the accent
// (224,165,38) under black at 0.85 gives (34,25,6).
Rgb mix(Rgb below, Rgb above, double alpha) {
    auto m = [&](uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::lround(a * (1 - alpha) + b * alpha)); };
    return {m(below.r, above.r), m(below.g, above.g), m(below.b, above.b)};
}

// The uint8_t channels promote to int before subtracting, so differences cannot wrap.
bool close_to(Rgb a, Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

TEST(LiveCompose, TheSceneIsDrawnOverACapturedWindowAndReachesTheEncodersPicture) {
    test::XPainter painter;
    // Skips unless an X display is reachable and the painter opened it.
    TARVO_REQUIRE_PEER(test::has_display() && painter.ok(), "serveur X (Xvfb)");
    auto gpu = create_gpu_device();
    ASSERT_TRUE(gpu.ok()) << gpu.error().text();
    Window win = painter.create_window(2100, 100, 1920, 1080);
    auto capture = create_capture_item(gpu.value(), win, 30);
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    // Painted after the capture item exists, so the frame read next must show the quadrants at
    // full 1920×1080 size.
    painter.quadrants(win, 1920, 1080, kColours);
    auto got = next_capture_frame(capture.value());
    ASSERT_TRUE(got.ok() && got.value());
    const platform::BgraView captured = capture->frame->view();
    ASSERT_EQ(captured.width, 1920u);
    ASSERT_EQ(captured.height, 1080u);

    // Every scene source is replaced with fixed values (an alert, a feed line, one chat message
    // stamped with the current steady-clock time), so the composed picture is the same on each
    // run.
    SceneSources sources = process_scene_sources();
    Scene scene = scene_default();
    scene.cam_on = true;
    scene.cam = "/dev/video0";
    sources.scene = [&] { return scene; };
    sources.layers = [] { return std::make_pair(uint64_t{1}, std::vector<Layer>{}); };
    sources.alert = [] { return std::optional<ShownAlert>(ShownAlert{"NOUVEAU FOLLOWER", "Kaelis", 3.0f}); };
    sources.feed = [] { return std::vector<FeedLine>{{"Brakka", "Fusil", 1.0f}}; };
    sources.channel = [] { return ChannelInfo{"Kaelis", {}}; };
    sources.chat = [](size_t) {
        ChatMessage m;
        m.id = 1;
        m.name = "Viewer";
        m.text = "bien joué 🎉";
        m.received = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
        return std::vector<ChatMessage>{m};
    };
    auto renderer = create_scene_renderer(sources);
    ASSERT_TRUE(renderer.ok()) << renderer.error().text();
    auto composed = renderer.value()->compose_frame(captured, true);
    ASSERT_TRUE(composed.ok()) << composed.error().text();
    const platform::BgraView& v = composed.value();

    {
        // Copies the BGRA view pixel by pixel into packed RGB via pixel_at, which honours the
        // stride, because write_png takes tightly packed rows.
        std::vector<uint8_t> rgb(size_t(v.width) * v.height * 3);
        for (uint32_t y = 0; y < v.height; ++y)
            for (uint32_t x = 0; x < v.width; ++x) {
                const Rgb p = test::pixel_at(v.pixels, v.stride, x, y);
                uint8_t* o = &rgb[(size_t(y) * v.width + x) * 3];
                o[0] = p.r, o[1] = p.g, o[2] = p.b;
            }
        std::filesystem::create_directories(TARVO_ARTEFACTS_DIR);
        EXPECT_TRUE(write_png(std::filesystem::path(TARVO_ARTEFACTS_DIR) / "live-scene-over-capture.png", v.width,
                              v.height, rgb).ok());
    }

    // The captured picture stays where no widget is; the webcam box (black at
    // 0.85 over its accent border's fill while the webcam has no picture)
    // lies over it.
    const Rgb accent{224, 165, 38};
    // The webcam box has no picture, so it shows black at 0.85 over the accent fill.
    const Rgb box = mix(accent, {0, 0, 0}, 0.85);
    EXPECT_TRUE(close_to(test::pixel_at(v.pixels, v.stride, 1500, 700), kColours[3], 1));
    EXPECT_TRUE(close_to(test::pixel_at(v.pixels, v.stride, 300, 300), kColours[0], 1));
    EXPECT_TRUE(close_to(test::pixel_at(v.pixels, v.stride, 60, 860), box, 2));
    // Pixel 20 is still capture and pixel 22 is accent, so the box's border begins between them.
    EXPECT_TRUE(close_to(test::pixel_at(v.pixels, v.stride, 20, 900), kColours[2], 1)) << "left of the border";
    EXPECT_TRUE(close_to(test::pixel_at(v.pixels, v.stride, 22, 900), accent, 2));
    // The captured frame still shows the quadrant under the box, so composition wrote into a
    // separate buffer.
    EXPECT_TRUE(close_to(test::pixel_at(captured.pixels, captured.stride, 60, 860), kColours[2], 1)) << "the capture is only read";

    // What the encoder gets.
    auto converter = create_video_converter(v.width, v.height, 1280, 720);
    ASSERT_TRUE(converter.ok()) << converter.error().text();
    auto nv12 = convert_frame(converter.value(), v, 0);
    ASSERT_TRUE(nv12.ok());
    // The 1920→1280 conversion scales coordinates by 2/3: (1500,700) maps to about (1000,467) and
    // (60,860) to about (40,573), which is why these points are checked.
    expect_nv12_colour(*nv12.value(), 1000, 470, kColours[3], 2.5, "captured quadrant");
    expect_nv12_colour(*nv12.value(), 40, 574, box, 2.5, "webcam box");
    // The window is removed only after all the pixel checks have run.
    painter.destroy(win);
}

}  // namespace
}  // namespace tarvo
