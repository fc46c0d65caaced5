// The scene test as a person runs it: the built program with "--scenetest",
// its twelve pictures checked by pngcheck and probed where the scene's
// geometry is exact, and kept as artefacts.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <gmock/gmock.h>

#include "program_fixture.h"
#include "studio/theme.h"

namespace tarvo {
namespace {

using namespace test;
using ::testing::HasSubstr;

// A colour as 0–255 channels, held as int so that differences can go below zero.
struct Px {
    int r, g, b;
};
std::ostream& operator<<(std::ostream& o, const Px& p) { return o << "(" << p.r << ", " << p.g << ", " << p.b << ")"; }

// Rounds each 0–1 theme channel to the nearest step: 0.5 gives 127.5 + 0.5 = 128.
Px to_px(Rgb c) { return {int(c.r * 255 + 0.5f), int(c.g * 255 + 0.5f), int(c.b * 255 + 0.5f)}; }
// Every channel must lie within the tolerance; one channel off by more fails the whole pixel.
bool near(Px a, Px b, int tolerance = 3) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}
// Blends top over under with the given opacity, rounding each channel: under 0, top 255 and alpha
// 0.9 give 229.5 + 0.5 = 230.
Px over(Px under, Px top, float alpha) {
    auto mix = [&](int u, int t) { return int(u + (t - u) * alpha + 0.5f); };
    return {mix(under.r, top.r), mix(under.g, top.g), mix(under.b, top.b)};
}

// One PNG read back through gdk-pixbuf.
class Picture {
public:
    // On failure pixbuf_ stays null and message_ keeps the error for the assertion's output.
    explicit Picture(const fs::path& path) {
        GError* error = nullptr;
        pixbuf_ = gdk_pixbuf_new_from_file(path.c_str(), &error);
        if (error) {
            message_ = error->message;
            g_error_free(error);
        }
    }
    // Unrefs only a picture that loaded.
    ~Picture() {
        if (pixbuf_) g_object_unref(pixbuf_);
    }
    explicit operator bool() const { return pixbuf_ != nullptr; }
    const std::string& message() const { return message_; }
    // width, height and at need a loaded picture; each test asserts the Picture is true before
    // calling them.
    int width() const { return gdk_pixbuf_get_width(pixbuf_); }
    int height() const { return gdk_pixbuf_get_height(pixbuf_); }
    // Finds the pixel through the row stride, which can be larger than width × channels, and reads
    // only the first three channels, so RGB and RGBA files both work: with three channels, at(2,
    // 1) starts one stride plus 6 bytes in. x and y must lie inside the picture.
    Px at(int x, int y) const {
        const guchar* p = gdk_pixbuf_read_pixels(pixbuf_) + y * gdk_pixbuf_get_rowstride(pixbuf_) +
                          x * gdk_pixbuf_get_n_channels(pixbuf_);
        return {p[0], p[1], p[2]};
    }

private:
    GdkPixbuf* pixbuf_ = nullptr;
    std::string message_;
};

// The scene test shows no window and no tray icon: it needs no tray host.
class SceneTestProgram : public ProgramTest {
protected:
    SceneTestProgram() : ProgramTest(false) {}
    // The tests create this folder before each run; the last test shows the program does not
    // create it.
    fs::path out() const { return tmp_.path() / "scenes"; }
    std::string report() const { return read_file(out() / "scenetest.txt"); }
};

TEST_F(SceneTestProgram, RendersTheTwelveScenesAndReportsOk) {
    fs::create_directories(out());
    // Written before the run so the test can check the scene test puts the user's file back
    // unchanged.
    const std::string user_scene = R"({"scene": "pause", "theme": "sobre", "cam": "/dev/video7"})";
    write_file(data() / "scene.json", user_scene);
    // "--scenetest" wins over every other mode and the instance check.
    ProgramRun run({"--restart", "--selftest", "1", "--scenetest", "-", out().string()}, output("scenetest"));
    // The scene test exits 0 even when it fails; its outcome is in the report.
    ASSERT_EQ(run.wait_exit(240s), 0) << read_file(output("scenetest"));
    EXPECT_EQ(report(), "ok") << "two bytes, no line end";
    EXPECT_EQ(read_file(data() / "scene.json"), user_scene) << "the user's scene is back";
    EXPECT_FALSE(fs::exists(data() / "selftest.txt"));
    EXPECT_FALSE(fs::exists(log_file())) << "no start-up log line";
    EXPECT_FALSE(fs::exists(runtime() / "tarvo-studio.lock")) << "no instance check";

    // Copies go outside the temporary folder so they outlive the test.
    const fs::path kept = fs::path(TARVO_ARTEFACTS_DIR) / "scenetest";
    fs::create_directories(kept);
    // Two themes by six scenes make the twelve pictures; each must exist and pass pngcheck.
    for (const char* theme : {"skarnel", "sobre"}) {
        for (const char* name : {"game-m", "game-s", "game-l", "desk-m", "soon-m", "pause-m"}) {
            const std::string file = std::string("scene-") + theme + "-" + name + ".png";
            SCOPED_TRACE(file);
            const fs::path path = out() / file;
            ASSERT_TRUE(fs::exists(path));
            const auto check = run_tool("pngcheck " + shell_quote(path.string()) + " 2>&1");
            EXPECT_EQ(check.exit_code, 0) << check.out;
            // 24-bit RGB in the header means the pictures carry no alpha channel.
            EXPECT_THAT(check.out, HasSubstr("(1920x1080, 24-bit RGB, non-interlaced")) << check.out;
            fs::copy_file(path, kept / file, fs::copy_options::overwrite_existing);
        }
    }

    // Expected colours come from the theme constants, so the probes follow any change of accent.
    const Px accent = to_px(kGameTheme.accent);
    const Px sober_accent = to_px(kSoberTheme.accent);
    {
        // The webcam box (24, 842)–(404, 1056) with its 3-pixel accent border:
        // the test's person in the middle, its dark background in a corner.
        Picture p(out() / "scene-skarnel-game-m.png");
        ASSERT_TRUE(p) << p.message();
        EXPECT_EQ(p.width(), 1920);
        EXPECT_EQ(p.height(), 1080);
        EXPECT_TRUE(near(p.at(214, 930), {175, 160, 150})) << "person " << p.at(214, 930);
        EXPECT_TRUE(near(p.at(40, 850), {30, 46, 73}, 6)) << "background " << p.at(40, 850);
        // Each probe lies 2 pixels outside one edge of the box, e.g. 24 − 2 = 22 on the left and
        // 1056 + 2 = 1058 below, which is inside the 3-pixel border.
        for (auto [x, y] : {std::pair{22, 900}, {406, 900}, {200, 840}, {200, 1058}})
            EXPECT_TRUE(near(p.at(x, y), accent)) << x << "," << y << " " << p.at(x, y);
        // Outside the widgets the landscape shows unchanged: the sky, one colour a row.
        EXPECT_TRUE(near(p.at(700, 300), {155, 145, 139}, 0)) << p.at(700, 300);
        EXPECT_TRUE(near(p.at(960, 593), {239, 179, 110}, 1)) << p.at(960, 593);
    }
    {
        // The game look's hazard stripes along the top of a card.
        Picture p(out() / "scene-skarnel-pause-m.png");
        ASSERT_TRUE(p) << p.message();
        const Px top = to_px(kGameTheme.gradient_top);
        // Stripes 16 pixels wide: 0–15 are accent and 16–31 dark, each at 0.9 over the gradient's
        // top; the probes take both ends and the middle of each stripe, and tolerance 4 absorbs
        // the blend's rounding.
        for (int x : {0, 8, 15}) EXPECT_TRUE(near(p.at(x, 0), over(top, accent, 0.9f), 4)) << x << " " << p.at(x, 0);
        for (int x : {16, 24, 31}) EXPECT_TRUE(near(p.at(x, 0), over(top, {14, 12, 10}, 0.9f), 4)) << x << " " << p.at(x, 0);
    }
    {
        // The sober look's accent bar along the top of its cards.
        Picture p(out() / "scene-sobre-pause-m.png");
        ASSERT_TRUE(p) << p.message();
        // Row 1 holds the accent bar; row 5 already shows the gradient, so the bar is thinner than
        // five rows.
        EXPECT_TRUE(near(p.at(1900, 1), sober_accent)) << p.at(1900, 1);
        EXPECT_TRUE(near(p.at(1900, 5), to_px(kSoberTheme.gradient_top), 2)) << p.at(1900, 5);
    }

    // A second run replaces the pictures and the report.
    fs::remove(out() / "scene-sobre-desk-m.png");
    // A report longer than "ok" must be replaced, not overwritten in place, or its tail would
    // remain.
    write_file(out() / "scenetest.txt", "ancien rapport plus long");
    // Only the scene test's own arguments this time, showing the earlier flags were not needed.
    ProgramRun again({"--scenetest", "-", out().string()}, output("again"));
    ASSERT_EQ(again.wait_exit(240s), 0) << read_file(output("again"));
    EXPECT_EQ(report(), "ok");
    EXPECT_TRUE(fs::exists(out() / "scene-sobre-desk-m.png"));
}

TEST_F(SceneTestProgram, APictureIsStretchedToTheFrame) {
    fs::create_directories(out());
    const fs::path picture = tmp_.path() / "picture.png";
    // 1280 × 720: left half red, right half blue.
    const auto made = run_tool("ffmpeg -v error -y -f lavfi -i color=red:size=640x720 -f lavfi -i color=blue:size=640x720 "
                               "-filter_complex hstack -frames:v 1 " + shell_quote(picture.string()) + " 2>&1");
    ASSERT_EQ(made.exit_code, 0) << made.out;
    // The picture is 16:9 like the 1920 × 1080 frame, so stretching scales by 1.5 and the colour
    // boundary moves from x 640 to 960.
    ProgramRun run({"--scenetest", picture.string(), out().string()}, output("picture"));
    ASSERT_EQ(run.wait_exit(240s), 0) << read_file(output("picture"));
    ASSERT_EQ(report(), "ok");
    Picture p(out() / "scene-skarnel-pause-m.png");
    ASSERT_TRUE(p) << p.message();
    Picture game(out() / "scene-sobre-game-m.png");
    ASSERT_TRUE(game) << game.message();
    fs::copy_file(out() / "scene-sobre-game-m.png", fs::path(TARVO_ARTEFACTS_DIR) / "scenetest-picture-sobre-game-m.png",
                  fs::copy_options::overwrite_existing);
    // Probes 5 pixels either side of x 960; the far corner at 1900 shows the picture reaches the
    // frame's edge.
    EXPECT_TRUE(near(game.at(955, 300), {254, 0, 0}, 3)) << "left half " << game.at(955, 300);
    EXPECT_TRUE(near(game.at(965, 300), {0, 0, 254}, 3)) << "right half " << game.at(965, 300);
    EXPECT_TRUE(near(game.at(1900, 20), {0, 0, 254}, 3)) << game.at(1900, 20);
}

TEST_F(SceneTestProgram, AnUnreadablePictureOrAMissingFolder) {
    fs::create_directories(out());
    write_file(tmp_.path() / "bad.png", "pas une image");
    // An unreadable picture still exits 0; the failure shows only in the report, and no picture is
    // written.
    ProgramRun bad({"--scenetest", (tmp_.path() / "bad.png").string(), out().string()}, output("bad"));
    ASSERT_EQ(bad.wait_exit(240s), 0) << read_file(output("bad"));
    EXPECT_THAT(report(), ::testing::StartsWith("échec : "));
    EXPECT_FALSE(fs::exists(out() / "scene-skarnel-game-m.png"));

    // A missing output folder is not created, and the run still exits 0.
    ProgramRun missing({"--scenetest", "-", (tmp_.path() / "nowhere").string()}, output("missing"));
    ASSERT_EQ(missing.wait_exit(240s), 0) << read_file(output("missing"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "nowhere"));
}

}  // namespace
}  // namespace tarvo
