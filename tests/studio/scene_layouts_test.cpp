// Every layout of the scene test drawn on a fixed clock, so that the same
// code gives the same pictures run after run: kept in the artefacts
// ("layout-scene-….png") to compare renders across changes of the drawing
// code, and checked for what each kind of layout must show of the picture.
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/png_writer.h"
#include "studio/scene_renderer.h"
#include "studio/scene_selftest.h"

#ifndef TARVO_ARTEFACTS_DIR
#define TARVO_ARTEFACTS_DIR "artefacts"
#endif

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool same_pixel(const platform::BgraView& v, const std::vector<uint8_t>& picture, uint32_t x, uint32_t y) {
    const uint8_t* p = v.pixels + static_cast<size_t>(y) * v.stride + static_cast<size_t>(x) * 4;
    const uint8_t* q = picture.data() + (static_cast<size_t>(y) * kSceneTestWidth + x) * 4;
    return p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
}

TEST(SceneLayouts, EachLayoutDrawsTheSameOnAFixedClock) {
    const std::chrono::nanoseconds now = 5000s;
    const int64_t unix_time = 1'700'000'000;
    const std::vector<uint8_t> landscape = synthetic_landscape();
    const std::vector<uint8_t> cam = synthetic_webcam();
    std::vector<ChatMessage> chat = demo_chat_messages(now - 2s);
    for (size_t i = 0; i < chat.size(); ++i) chat[i].id = i + 1;  // as the chat numbers them
    Scene scene;

    SceneSources sources;
    sources.scene = [&] { return scene; };
    sources.layers = [] { return std::make_pair(uint64_t{1}, std::vector<Layer>{}); };
    sources.overlays = [] { return fs::path("/nonexistent"); };
    sources.alert = [] { return std::optional<ShownAlert>(ShownAlert{"NOUVEAU FOLLOWER", "zig_lumo", 3.0f}); };
    sources.feed = [] { return std::vector<FeedLine>{{"Caporal_Bix", "M4A1", 4.0f}, {"Lynx-77", "Grenade", 3.0f}}; };
    sources.channel = [] {
        return ChannelInfo{"BiscotteLune",
                           {{"Auj. 21:00", "Skarnel"}, {"Demain 20:30", "ARC Raiders"}, {"Sam 15:00", "War Thunder"}}};
    };
    sources.chat = [&](size_t n) {
        return std::vector<ChatMessage>(chat.size() > n ? chat.end() - static_cast<long>(n) : chat.begin(), chat.end());
    };
    sources.now = [&] { return now; };
    sources.unix_now = [&] { return unix_time; };
    sources.start_webcam = [&](WebcamShare share) {
        std::lock_guard lock(share.slot->mutex);
        share.slot->frame = WebcamFrame{cam, 1, kSceneTestCamWidth, kSceneTestCamHeight};
    };
    sources.log = [](std::string_view) {};
    auto renderer = create_scene_renderer(sources);
    ASSERT_TRUE(renderer.ok()) << renderer.error().text();

    const fs::path dir = TARVO_ARTEFACTS_DIR;
    fs::create_directories(dir);
    const platform::BgraView source{landscape.data(), kSceneTestWidth * 4, kSceneTestWidth, kSceneTestHeight};
    for (const SceneTestRender& render : scene_test_renders()) {
        scene = scene_test_scene(render, unix_time);
        auto frame = renderer.value()->compose_frame(source, true);
        ASSERT_TRUE(frame.ok()) << render.file_name() << ": " << frame.error().text();
        const platform::BgraView& v = frame.value();
        std::vector<uint8_t> rgb(size_t{kSceneTestWidth} * kSceneTestHeight * 3);
        for (uint32_t y = 0; y < kSceneTestHeight; ++y)
            for (uint32_t x = 0; x < kSceneTestWidth; ++x) {
                const uint8_t* p = v.pixels + static_cast<size_t>(y) * v.stride + static_cast<size_t>(x) * 4;
                uint8_t* o = &rgb[(static_cast<size_t>(y) * kSceneTestWidth + x) * 3];
                o[0] = p[2], o[1] = p[1], o[2] = p[0];
            }
        EXPECT_FALSE(write_png(dir / ("layout-" + render.file_name()), kSceneTestWidth, kSceneTestHeight, rgb));

        // The cards hide the captured picture; the live layouts keep its
        // middle and its corners free of widgets.
        const bool card = std::string(render.kind) == "soon" || std::string(render.kind) == "pause";
        for (auto [x, y] : {std::pair{960u, 540u}, std::pair{1900u, 540u}, std::pair{960u, 700u}})
            EXPECT_EQ(same_pixel(v, landscape, x, y), !card) << render.file_name() << " at " << x << "," << y;
    }
}

}  // namespace
}  // namespace tarvo
