/*
 * Checks the helpers behind the scene self-test. It covers two synthetic BGRA pictures, the demo
 * chat lines, the twelve renders with the scene each one sets, and `scene_selftest` itself, which
 * hands 1920×1080 RGB images to a caller-given writer and leaves a one-line report in the output
 * folder. Each picture is checked pixel by pixel against the formula it is drawn from. The
 * self-test runs use `TempHomeTest`, so `data_dir()` and `get_scene()` work in a temporary home.
 * Their writer callbacks count the calls, fail a chosen call, or fail when the folder is missing.
 */
#include "studio/scene_selftest.h"

#include <gtest/gtest.h>

#include "core/paths.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One pixel's first three bytes in memory order: blue, green, red. The defaulted `==` lets
// `EXPECT_EQ` compare whole pixels.
struct Bgr {
    int b, g, r;
    bool operator==(const Bgr&) const = default;
};
// Prints red first so gtest failure messages read as RGB, even though the fields are stored in BGR
// order.
std::ostream& operator<<(std::ostream& o, const Bgr& p) { return o << "(r " << p.r << ", g " << p.g << ", b " << p.b << ")"; }

// Reads pixel (x, y) from a tightly packed 4-byte-per-pixel buffer at byte (y·width + x)·4. For
// example, (7, 593) at width 1920 is byte 4554268. Every pixel looked at must also have its fourth
// byte at 255.
Bgr at(const std::vector<uint8_t>& px, uint32_t width, uint32_t x, uint32_t y) {
    const uint8_t* p = px.data() + (size_t{y} * width + x) * 4;
    EXPECT_EQ(p[3], 255);
    return {p[0], p[1], p[2]};
}

TEST(SceneTestPictures, LandscapeSkyOverNoisyGround) {
    const auto px = synthetic_landscape();
    ASSERT_EQ(px.size(), size_t{1920} * 1080 * 4);
    EXPECT_EQ(at(px, 1920, 0, 0), (Bgr{170, 110, 70}));
    EXPECT_EQ(at(px, 1920, 1919, 0), (Bgr{170, 110, 70})) << "one colour a row in the sky";
    // Row 593, the last of the sky: k = 593/1080/0.55.
    const float k = 593.0f / 1080.0f / 0.55f;
    // k is about 0.9983, so the expected pixel is blue int(110.10) = 110, green int(179.88) = 179
    // and red int(239.71) = 239. The `int` cast truncates the same way the generator does.
    EXPECT_EQ(at(px, 1920, 7, 593), (Bgr{int(170 - 60 * k), int(110 + 70 * k), int(70 + 170 * k)}));
    // The ground: base colour plus (x·2654435761 XOR y·40503) mod 23, wrapping at 32 bits.
    const struct {
        uint32_t x, y;
    } cases[] = {{0, 594}, {1, 594}, {1919, 700}, {1234, 1079}};
    for (const auto& c : cases) {
        // p is the depth into the ground band: about 0 at row 594, where 594/1080 is exactly 0.55,
        // and nearly 1 at row 1079.
        const float p = (static_cast<float>(c.y) / 1080.0f - 0.55f) / 0.45f;
        // Both products are unsigned 32-bit, so they wrap modulo 2³², and n always falls in 0..22.
        const int n = static_cast<int>(((c.x * 2654435761u) ^ (c.y * 40503u)) % 23);
        EXPECT_EQ(at(px, 1920, c.x, c.y), (Bgr{int(60 - 25 * p + n), int(95 - 40 * p + n), int(120 - 50 * p + n)}))
            << c.x << "," << c.y;
    }
    // Pins one pixel without reusing the loop's formula: 594·40503 = 24058782 = 23·1046034, the x
    // term is 0, and p is 0, so the pixel is the plain base colour.
    EXPECT_EQ(at(px, 1920, 0, 594), (Bgr{60, 95, 120})) << "x 0, y 594: noise 594·40503 mod 23 = 0";
}

TEST(SceneTestPictures, WebcamPersonBeforeADarkBackground) {
    const auto px = synthetic_webcam();
    ASSERT_EQ(px.size(), size_t{640} * 360 * 4);
    const Bgr person{150, 160, 175};
    EXPECT_EQ(at(px, 640, 320, 151), person) << "head";
    EXPECT_EQ(at(px, 640, 320, 359), person) << "body";
    EXPECT_EQ(at(px, 640, 0, 0), (Bgr{70, 45, 30}));
    // The background gradient: blue grows with the row, green with the column, and red stays at
    // 30. At (639, 359) that gives int(129.83) = 129, int(74.95) = 74 and 30.
    EXPECT_EQ(at(px, 640, 639, 359), (Bgr{int(70 + 60 * (359 / 360.0f)), int(45 + 30 * (639 / 640.0f)), 30}));
    // Row 75 at the centre column is outside the person shape, while row 151 just above is already
    // the head.
    EXPECT_NE(at(px, 640, 320, 75), person) << "above the head";
}

TEST(SceneTestData, DemoChatRenderListAndTestScene) {
    // Every demo line takes the receive time it is given, here 5 s.
    const auto lines = demo_chat_messages(5s);
    ASSERT_EQ(lines.size(), 6u);
    int mentions = 0;
    for (const auto& m : lines) {
        mentions += m.mention;
        EXPECT_EQ(m.received, 5s);
        EXPECT_FALSE(m.system);
    }
    EXPECT_EQ(mentions, 1);
    EXPECT_TRUE(lines[3].mention) << "only the line with @biscottelune";
    EXPECT_EQ(lines[1].login, "caporal_bix");
    EXPECT_EQ(lines[1].name, "Caporal_Bix");
    EXPECT_EQ(lines[2].color, chat_name_color(std::nullopt, "PapyPixel")) << "no tag: the palette colour";
    EXPECT_EQ(lines[0].color, chat_name_color(std::string("#1E90FF"), "zig_lumo"));
    EXPECT_EQ(lines[4].source, ChatSource::Instagram);

    const auto renders = scene_test_renders();
    ASSERT_EQ(renders.size(), 12u);
    EXPECT_EQ(renders[0].file_name(), "scene-skarnel-game-m.png");
    EXPECT_EQ(renders[4].file_name(), "scene-skarnel-soon-m.png");
    EXPECT_EQ(renders[11].file_name(), "scene-sobre-pause-m.png");

    // Render 8 sets the game scene with the sobre theme at size l, with the camera on under the
    // name "test" and chat, alerts and feed on. Every other field keeps its `scene_default` value.
    const Scene s = scene_test_scene(renders[8], 1'000);
    Scene expected = scene_default();
    expected.scene = "game";
    expected.theme = "sobre";
    expected.size = "l";
    expected.cam_on = true;
    expected.cam = "test";
    expected.chat = expected.alerts = expected.feed = true;
    expected.soon_until = 1'462;
    EXPECT_EQ(s, expected);
    // A negative second argument does not come out as −5 + 462: render 0 at −5 still gets 462.
    EXPECT_EQ(scene_test_scene(renders[0], -5).soon_until, 462);
}

// `out()` is never created by the fixture, so each test decides whether the folder exists.
// `report()` reads the whole self-test report.
class SceneSelftest : public test::TempHomeTest {
protected:
    fs::path out() const { return tmp_.path() / "out"; }
    std::string report() const { return test::read_file(out() / "scenetest.txt"); }
};

// A failing write part way: the images before it stay, the report names
// the failure, and scene.json is byte for byte what the user had.
TEST_F(SceneSelftest, AFailedRenderLeavesTheUsersSceneFileAsItWas) {
    fs::create_directories(out());
    const std::string user_file = "{\"scene\": \"desk\", \"theme\": \"sobre\", \"title\": \"Ma soirée\"}";
    // A user file with a non-default scene, so any write by the self-test would show up as a
    // change.
    test::write_file(data_dir() / "scene.json", user_file);
    const Scene before = get_scene();
    int written = 0;
    // The writer receives each image as tightly packed 3-byte RGB, hence 1920·1080·3 bytes.
    scene_selftest("-", out(), [&](const fs::path& path, uint32_t w, uint32_t h, std::span<const uint8_t> rgb) {
        EXPECT_EQ(w, 1920u);
        EXPECT_EQ(h, 1080u);
        EXPECT_EQ(rgb.size(), size_t{1920} * 1080 * 3);
        // The first two writes succeed with placeholder bytes, and the third returns ENOSPC, which
        // ends the run.
        if (++written == 3) return platform::Result<void>(platform::PlatformError::from_errno(ENOSPC));
        test::write_file(path, "png");
        return platform::Result<void>();
    });
    // The report is one line: "échec : ", the system message, then the errno value in parentheses.
    EXPECT_EQ(report(), "échec : " + std::make_error_code(std::errc::no_space_on_device).message() + " (28)");
    EXPECT_TRUE(fs::exists(out() / "scene-skarnel-game-s.png"));
    EXPECT_FALSE(fs::exists(out() / "scene-skarnel-game-l.png"));
    // Both the file's bytes and the scene in memory must match what was there before the run.
    EXPECT_EQ(test::read_file(data_dir() / "scene.json"), user_file);
    EXPECT_EQ(get_scene(), before);
    EXPECT_EQ(before.scene, "desk");
}

TEST_F(SceneSelftest, WithoutAUserFileNoneIsLeftAndAMissingFolderGetsNoReport) {
    ASSERT_FALSE(fs::exists(data_dir() / "scene.json"));
    scene_selftest("-", out(), [](const fs::path& path, uint32_t, uint32_t, std::span<const uint8_t>) {
        // Fails with ENOENT whenever the target folder is missing, which here is on every call.
        if (fs::exists(path.parent_path())) return platform::Result<void>();
        return platform::Result<void>(platform::PlatformError::from_errno(ENOENT));
    });
    // The folder is left missing, so no report can be written either.
    EXPECT_FALSE(fs::exists(out())) << "the test never creates its folder";
    EXPECT_FALSE(fs::exists(data_dir() / "scene.json"));
}

TEST_F(SceneSelftest, AnUnreadablePictureFailsBeforeAnyImage) {
    fs::create_directories(out());
    test::write_file(tmp_.path() / "broken.png", "not a picture");
    int written = 0;
    // The picture file cannot be decoded, so the writer must never be called.
    scene_selftest(tmp_.path() / "broken.png", out(), [&](const fs::path&, uint32_t, uint32_t, std::span<const uint8_t>) {
        ++written;
        return platform::Result<void>();
    });
    EXPECT_EQ(written, 0);
    EXPECT_TRUE(report().starts_with("échec : ")) << report();
    EXPECT_TRUE(report().ends_with(")")) << report();
    // The failure report stays on a single line.
    EXPECT_EQ(report().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tarvo
