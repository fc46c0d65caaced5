// The live scene drawn over a picture, checked pixel by pixel where the
// geometry is exact and by the presence of text pixels where positions
// follow the fonts' metrics. Each test keeps its pictures in the artefacts.
#include "studio/scene_renderer.h"
#include "studio/scene_selftest.h"
#include "studio/theme.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/png_writer.h"
#include "testkit/bgra_picture.h"
#include "testkit/testkit.h"

#ifndef TARVO_ARTEFACTS_DIR
// This is the folder used when the build does not pass its own artefacts directory.
#define TARVO_ARTEFACTS_DIR "artefacts"
#endif

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::at;
using test::kBackground;
using test::near;
using test::Picture;
using test::Px;

// Theme channels run from 0 to 1 and are scaled to 0–255 with rounding, so 0.5 becomes
// lround(127.5) = 128.
Px to_px(Rgb c) {
    return {static_cast<int>(std::lround(c.r * 255)), static_cast<int>(std::lround(c.g * 255)),
            static_cast<int>(std::lround(c.b * 255))};
}

// A colour blended over another at alpha.
Px over(Px below, Px above, float alpha) {
    // This is linear blending per channel. For example, below 0, above 255 and alpha 0.5 give
    // lround(127.5) = 128; alpha 0 keeps below unchanged.
    auto mix = [&](int a, int b) { return static_cast<int>(std::lround(a * (1 - alpha) + b * alpha)); };
    return {mix(below.r, above.r), mix(below.g, above.g), mix(below.b, above.b)};
}

// Keeps the frame as a PNG among the artefacts.
void keep(const platform::BgraView& v, const std::string& name) {
    const fs::path dir = TARVO_ARTEFACTS_DIR;
    fs::create_directories(dir);
    std::vector<uint8_t> rgb(static_cast<size_t>(v.width) * v.height * 3);
    for (uint32_t y = 0; y < v.height; ++y)
        for (uint32_t x = 0; x < v.width; ++x) {
            // at() hands back the pixel as Px, already in red, green, blue order, so the bytes are
            // written straight into the PNG's RGB layout.
            Px p = at(v, static_cast<int>(x), static_cast<int>(y));
            uint8_t* o = &rgb[(static_cast<size_t>(y) * v.width + x) * 3];
            o[0] = static_cast<uint8_t>(p.r), o[1] = static_cast<uint8_t>(p.g), o[2] = static_cast<uint8_t>(p.b);
        }
    // A failure to write is reported as a test failure, not ignored.
    EXPECT_TRUE(write_png(dir / name, v.width, v.height, rgb).ok());
}

// Pixels of the rectangle that differ from the background.
int changed(const platform::BgraView& v, int x0, int y0, int x1, int y1, Px background = kBackground) {
    // The rectangle is half-open, [x0, x1) × [y0, y1). A pixel counts when it is more than 6 away
    // from the reference, which absorbs rounding in the blends.
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (!near(at(v, x, y), background, 6)) ++n;
    return n;
}

class SceneRendererTest : public ::testing::Test {
protected:
    // Each source is a lambda that reads a fixture field when it is called, so a test changes the
    // scene, chat, clock or layers between compose() calls and the next frame sees the change.
    SceneRendererTest() {
        fs::create_directories(overlays());
        sources.scene = [this] { return scene; };
        sources.layers = [this] { return std::make_pair(layers_counter, layers); };
        sources.overlays = [this] { return overlays(); };
        sources.alert = [this] { return alert; };
        sources.feed = [this] { return feed; };
        sources.channel = [this] { return channel; };
        sources.chat = [this](size_t n) {
            std::vector<ChatMessage> out(chat.size() > n ? chat.end() - static_cast<long>(n) : chat.begin(), chat.end());
            return out;
        };
        sources.now = [this] { return now; };
        sources.unix_now = [this] { return unix_time; };
        // Each webcam start is recorded, not run. Tests supply frames through webcam_picture and
        // read the share's stop and ended flags.
        sources.start_webcam = [this](WebcamShare share) { started.push_back(share); };
        sources.log = [this](std::string_view l) { logs.emplace_back(l); };
        // Chat, alerts and feed start off, so each test enables only the widget it checks, and
        // "nothing else changed" counts stay meaningful.
        scene.chat = false;
        scene.alerts = false;
        scene.feed = false;
    }
    fs::path overlays() const { return dir.path() / "overlays"; }

    // The renderer is created lazily on the first compose. Changes made to sources before that
    // point, such as the start_webcam replaced in EndedWebcamShowsItsPlaceholder, are the ones it
    // gets.
    std::unique_ptr<Renderer>& renderer() {
        if (!made) {
            auto r = create_scene_renderer(sources);
            EXPECT_TRUE(r.ok());
            made = std::move(r.value());
        }
        return made;
    }
    platform::BgraView compose(const Picture& picture, bool layers_on = true) {
        auto out = renderer()->compose_frame(picture.view(), layers_on);
        EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text());
        // When composing fails, an empty view is returned after the failure has been recorded.
        return out.ok() ? out.value() : platform::BgraView{};
    }
    ChatMessage line(uint64_t id, std::string name, std::string text, std::chrono::nanoseconds received = 0ns) {
        ChatMessage m;
        m.id = id;
        m.name = std::move(name);
        // login is set to the display name, so the two never disagree in these tests.
        m.login = m.name;
        m.text = std::move(text);
        m.received = received;
        m.color = {0.3f, 0.9f, 0.3f};
        return m;
    }
    void webcam_picture(const WebcamShare& share, uint32_t w, uint32_t h, std::function<Px(uint32_t, uint32_t)> colour,
                        uint64_t number = 1) {
        WebcamFrame f;
        f.width = w, f.height = h, f.frame_number = number;
        // resize zero-fills the buffer, so the fourth byte of each pixel stays 0. Only the blue,
        // green and red bytes are written.
        f.pixels.resize(static_cast<size_t>(w) * h * 4);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                Px c = colour(x, y);
                uint8_t* p = &f.pixels[(static_cast<size_t>(y) * w + x) * 4];
                p[0] = static_cast<uint8_t>(c.b), p[1] = static_cast<uint8_t>(c.g), p[2] = static_cast<uint8_t>(c.r);
            }
        // The slot is shared with the renderer, so the frame is swapped in under the slot's own
        // mutex.
        std::lock_guard lock(share.slot->mutex);
        share.slot->frame = std::move(f);
    }

    test::TempDir dir;
    SceneSources sources;
    Scene scene = scene_default();
    // The renderer reloads layer bitmaps only when this counter changes. Tests bump it each time
    // they edit layers.
    uint64_t layers_counter = 1;
    std::vector<Layer> layers;
    std::optional<ShownAlert> alert;
    std::vector<FeedLine> feed;
    ChannelInfo channel;
    std::vector<ChatMessage> chat;
    std::chrono::nanoseconds now = 1000s;
    int64_t unix_time = 1'700'000'000;
    // Every WebcamShare handed to start_webcam, in the order they were started. Its size counts
    // the starts.
    std::vector<WebcamShare> started;
    std::vector<std::string> logs;
    std::unique_ptr<Renderer> made;
};

const Px kGameAccent = to_px(kGameTheme.accent);
const Px kSoberAccent = to_px(kSoberTheme.accent);

TEST_F(SceneRendererTest, GameSceneWebcamBoxChatPanelAndMargins) {
    scene.cam_on = true;
    scene.cam = "/dev/video0";
    scene.chat = true;
    channel.name = "Kaelis";
    // The two chat lines are 5 s and 1 s old, well inside the game chat's window.
    chat = {line(1, "Viewer", "salut tout le monde", now - 5s), line(2, "Autre", "gg", now - 1s)};
    Picture picture(1920, 1080);
    // The first compose starts the webcam and has no frame yet. The frame is supplied afterwards,
    // and the second compose draws it.
    compose(picture);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].link, "/dev/video0");
    webcam_picture(started[0], 64, 36, [](uint32_t, uint32_t) { return Px{200, 30, 60}; });
    const auto v = compose(picture);
    keep(v, "scene-game-skarnel-m.png");

    // The box (24, 842)–(404, 1056) with its 3-pixel accent border.
    EXPECT_TRUE(near(at(v, 200, 900), {200, 30, 60})) << at(v, 200, 900);
    // The box is the 24-pixel margin by 1080 − 24 = 1056 at the bottom, 380 wide and 214 high. A
    // 3-pixel border reaches x = 21 and x = 406, so x = 22 and x = 406 are accent, while x = 20
    // and x = 408 are background.
    EXPECT_TRUE(near(at(v, 22, 900), kGameAccent)) << at(v, 22, 900);
    EXPECT_TRUE(near(at(v, 406, 900), kGameAccent)) << at(v, 406, 900);
    EXPECT_TRUE(near(at(v, 200, 1058), kGameAccent)) << at(v, 200, 1058);
    EXPECT_TRUE(near(at(v, 200, 840), kGameAccent)) << at(v, 200, 840);
    EXPECT_TRUE(near(at(v, 20, 900), kBackground)) << at(v, 20, 900);
    EXPECT_TRUE(near(at(v, 408, 900), kBackground));
    EXPECT_TRUE(near(at(v, 200, 1060), kBackground));
    // Name plate: an accent block at the box's bottom left with the name in it.
    EXPECT_TRUE(near(at(v, 26, 1054), kGameAccent)) << at(v, 26, 1054);
    // The chat panel sits 12 pixels above the box's border: its bottom at 827.
    EXPECT_FALSE(near(at(v, 200, 826), kBackground)) << "panel body";
    // Panel bottom: 842 − 3 (border) − 12 (gap) = 827. Pixels from 827 down to the border at 839
    // stay background.
    EXPECT_TRUE(near(at(v, 200, 830), kBackground)) << at(v, 200, 830);
    EXPECT_TRUE(near(at(v, 200, 838), kBackground));
    EXPECT_TRUE(near(at(v, 25, 800), kGameAccent)) << "the panel's accent stripe " << at(v, 25, 800);
    EXPECT_TRUE(near(at(v, 22, 800), kBackground)) << "left margin";
    EXPECT_GT(changed(v, 40, 740, 420, 826), 200) << "chat text";
    // Nothing else on the frame.
    EXPECT_EQ(changed(v, 430, 0, 1920, 1080), 0);
    EXPECT_EQ(changed(v, 0, 0, 1920, 600), 0);
}

TEST_F(SceneRendererTest, SizeScalesTheBoxAndNotTheMargin) {
    scene.cam_on = true;
    scene.cam = "cam";
    Picture picture(1920, 1080);
    struct Case {
        std::string size;
        float width, height;
    };
    // Sizes are "s" = 0.8 × (380 × 214) = 304 × 171.2 and "l" = 1.25 × = 475 × 267.5. The unknown
    // "S" and "ss" both fall back to the medium box.
    for (const Case& c : {Case{"s", 304, 171.2f}, Case{"l", 475, 267.5f}, Case{"S", 380, 214}, Case{"ss", 380, 214}}) {
        scene.size = c.size;
        const auto v = compose(picture);
        // right and top are the box's inner edges: the left margin plus the width, and the bottom
        // margin minus the height. For example, "s" gives 328 and 884.
        const int right = static_cast<int>(24 + c.width), top = static_cast<int>(1056 - c.height);
        // With no webcam frame supplied, the inside is the dark placeholder, hence the wide
        // tolerance of 40 around black.
        EXPECT_TRUE(near(at(v, right - 3, top + 10), {0, 0, 0}, 40)) << c.size << " inside " << at(v, right - 3, top + 10);
        EXPECT_FALSE(near(at(v, right + 1, top + 10), {0, 0, 0}, 40)) << c.size << " border";
        EXPECT_TRUE(near(at(v, right + 6, top + 10), kBackground)) << c.size << " outside";
        // The margin stays 24 at every size, so x = 18 is outside the box and its border each
        // time.
        EXPECT_TRUE(near(at(v, 18, 1050), kBackground)) << c.size << " margin";
    }
}

TEST_F(SceneRendererTest, EmptyCamDrawsNoBoxAndTheChatSitsOnTheMargin) {
    scene.cam_on = true;
    scene.cam = "";
    scene.chat = true;
    chat = {line(1, "Viewer", "salut", now)};
    const auto v = compose(Picture(1920, 1080));
    // An empty link starts no webcam and draws no box.
    EXPECT_TRUE(started.empty());
    // Without a box, the chat panel drops to the bottom margin, y = 1056: it covers 1054 and
    // leaves 1058 untouched.
    EXPECT_FALSE(near(at(v, 200, 1054), kBackground)) << "the panel reaches the bottom margin";
    EXPECT_TRUE(near(at(v, 200, 1058), kBackground));
}

TEST_F(SceneRendererTest, WebcamCoverFitMirrorFlipAndPlaceholders) {
    scene.cam_on = true;
    scene.cam = "cam";
    Picture picture(1920, 1080);
    const Px red{220, 20, 20}, green{20, 200, 20}, blue{20, 20, 220}, white{240, 240, 240};
    // The 64×36 test frame is split at (32, 18): red top-left, green bottom-left, blue top-right,
    // white bottom-right.
    auto quadrants = [&](uint32_t x, uint32_t y) { return x < 32 ? (y < 18 ? red : green) : (y < 18 ? blue : white); };

    auto v = compose(picture);
    // Before any frame, the box shows its placeholder text over a fill of 85% black over the
    // accent, so text pixels are counted against that fill.
    EXPECT_GT(changed(v, 24 + 100, 842 + 80, 404 - 100, 1056 - 80, over(kGameAccent, {0, 0, 0}, 0.85f)), 50)
        << "the \"Webcam…\" placeholder";
    ASSERT_EQ(started.size(), 1u);
    webcam_picture(started[0], 64, 36, quadrants);
    v = compose(picture);
    keep(v, "webcam-plain.png");
    // The 16:9 frame fills the 380×214 box. A point near the box's top-left should show the
    // top-left quadrant, and one near its bottom-right the bottom-right quadrant.
    EXPECT_TRUE(near(at(v, 60, 860), red, 6)) << at(v, 60, 860);
    EXPECT_TRUE(near(at(v, 380, 1040), white, 6)) << at(v, 380, 1040);

    scene.cam_mirror = true;
    scene.cam_flip = true;
    v = compose(picture);  // same picture number: the bitmap stays, the transform changes
    keep(v, "webcam-mirror-flip.png");
    // Mirror and flip together turn the picture by 180°: the box's top-left shows the frame's
    // bottom-right (white) and its top-right shows the bottom-left (green).
    EXPECT_TRUE(near(at(v, 60, 860), white, 6)) << "turned by 180° " << at(v, 60, 860);
    EXPECT_TRUE(near(at(v, 380, 1040), red, 6)) << at(v, 380, 1040);
    EXPECT_TRUE(near(at(v, 380, 860), green, 6)) << at(v, 380, 860);

    scene.cam_flip = false;
    v = compose(picture);
    // Mirroring alone swaps left and right: the top-left now shows the top-right quadrant (blue).
    EXPECT_TRUE(near(at(v, 60, 860), blue, 6)) << "mirrored only " << at(v, 60, 860);

    // A thread that ends: "Webcam indisponible" on that frame, then no new
    // thread for 5 s; a changed link starts one at once.
    started[0].ended->store(true);
    compose(picture);
    // On the next frame after ended is set, the renderer raises stop on that share.
    EXPECT_TRUE(started[0].stop->load());
    EXPECT_EQ(started.size(), 1u);
    now += 4s;
    compose(picture);
    EXPECT_EQ(started.size(), 1u);
    now += 1s;
    compose(picture);
    ASSERT_EQ(started.size(), 2u);
    // A different link stops the current share at once and starts a new one with the new link,
    // with no 5 s wait.
    scene.cam = "other";
    compose(picture);
    ASSERT_EQ(started.size(), 3u);
    EXPECT_TRUE(started[1].stop->load());
    EXPECT_EQ(started[2].link, "other");
    // Full-frame cards close the webcam; back to the game it opens at once.
    scene.scene = "pause";
    compose(picture);
    EXPECT_TRUE(started[2].stop->load());
    scene.scene = "game";
    compose(picture);
    EXPECT_EQ(started.size(), 4u);
    // reset_renderer() stops the share that is open.
    renderer()->reset_renderer();
    EXPECT_TRUE(started[3].stop->load());
}

TEST_F(SceneRendererTest, EndedWebcamShowsItsPlaceholder) {
    scene.cam_on = true;
    scene.cam = "cam";
    // Every share is marked ended at the moment it starts, before the renderer draws a frame.
    sources.start_webcam = [this](WebcamShare share) {
        share.ended->store(true);
        started.push_back(share);
    };
    Picture picture(1920, 1080);
    const auto ended = compose(picture);
    keep(ended, "webcam-unavailable.png");
    const Px box = over(kGameAccent, {0, 0, 0}, 0.85f);  // the border's fill shows through
    // Text pixels are counted in a band through the box's middle, 60 pixels in from each side,
    // against the box's fill.
    const int ended_text = changed(ended, 24 + 60, 920, 404 - 60, 980, box);
    const auto waiting = compose(picture);  // no session now: "Webcam…"
    const int waiting_text = changed(waiting, 24 + 60, 920, 404 - 60, 980, box);
    // "Webcam indisponible" has more glyphs than "Webcam…", so the first frame must change more
    // pixels than the second.
    EXPECT_GT(ended_text, waiting_text) << "\"Webcam indisponible\" is the longer text";
    EXPECT_GT(waiting_text, 30);
}

TEST_F(SceneRendererTest, AlertCardFadesAndSlides) {
    scene.alerts = true;
    Picture picture(1920, 1080);
    const Px panel = to_px({kGameTheme.panel.r, kGameTheme.panel.g, kGameTheme.panel.b});
    const Px border = to_px(kGameTheme.border);
    auto expected_body = [&](float alpha) {
        // The card is drawn at 96% opacity times the alert's alpha. Its border shows through at
        // half its own alpha, under the panel colour.
        const float a = 0.96f * alpha;
        return over(over(kBackground, border, kGameTheme.border_alpha * a * 0.5f), panel, kGameTheme.panel.a * a);
    };
    struct Case {
        float age, alpha, top;
    };
    // Each case fits top = 40 − (1 − alpha) × 16. At age 3 the card is fully in at 40. At 6.8,
    // alpha 0.4 gives 30.4. At 0.1, alpha 0.1 / 0.35 ≈ 0.286 gives about 28.6.
    for (const Case& c : {Case{3.0f, 1.0f, 40.0f}, Case{6.8f, 0.4f, 30.4f}, Case{0.1f, 0.1f / 0.35f, 40 - (1 - 0.1f / 0.35f) * 16}}) {
        alert = ShownAlert{"NOUVEAU FOLLOWER", "Kaelis", c.age};
        const auto v = compose(picture);
        if (c.age == 3.0f) keep(v, "alert-card.png");
        // The top can be fractional, so it is rounded up to make y = top + 2 fall inside the body.
        // The pixel 3 above must still be background.
        const int top = static_cast<int>(std::ceil(c.top));
        EXPECT_TRUE(near(at(v, 960, top + 2), expected_body(c.alpha), 3))
            << c.age << ": " << at(v, 960, top + 2) << " vs " << expected_body(c.alpha);
        EXPECT_TRUE(near(at(v, 960, top - 3), kBackground)) << c.age;
        EXPECT_GT(changed(v, 0, 0, 1920, 120), 0);
    }
    alert = ShownAlert{"RAID", "x", 7.0f};
    // At age 7 the alpha reaches 0 and the card leaves no pixel.
    EXPECT_EQ(changed(compose(picture), 0, 0, 1920, 1080), 0) << "alpha 0 draws nothing";
    scene.alerts = false;
    alert = ShownAlert{"RAID", "x", 3.0f};
    // With alerts switched off in the scene, even a fully visible alert draws nothing.
    EXPECT_EQ(changed(compose(picture), 0, 0, 1920, 1080), 0);
}

TEST_F(SceneRendererTest, KillFeedRowsNewestOnTop) {
    scene.feed = true;
    // The feed arrives oldest first but is drawn newest on top, so the long name (the newer line)
    // is the top row.
    feed = {{"A", "", 2.0f}, {"UN_ADVERSAIRE_AU_NOM_LONG", "Fusil", 1.0f}};  // oldest first
    Picture picture(1920, 1080);
    const auto v = compose(picture);
    keep(v, "kill-feed.png");
    // Returns the first non-background x on row y, or 1920 when the row is empty. A longer
    // right-aligned row starts further left.
    auto left_edge = [&](int y) {
        for (int x = 0; x < 1920; ++x)
            if (!near(at(v, x, y), kBackground, 6)) return x;
        return 1920;
    };
    // Rows 46 high, 52 apart from the top margin, right-aligned on it.
    EXPECT_LT(left_edge(30), left_edge(82)) << "the newer, longer line is the top row";
    // Rows start at the 24 top margin, 46 high and 52 apart: row 0 covers 24–69 and row 1 covers
    // 76–121. The gap at 73 and the point at 125 are background.
    EXPECT_FALSE(near(at(v, 1890, 26), kBackground));
    EXPECT_TRUE(near(at(v, 1890, 73), kBackground)) << "gap between rows";
    EXPECT_FALSE(near(at(v, 1890, 80), kBackground));
    EXPECT_TRUE(near(at(v, 1890, 125), kBackground));
    // Rows end at the right margin, 1920 − 24 = 1896, so x = 1898 is untouched.
    EXPECT_TRUE(near(at(v, 1898, 50), kBackground)) << "right margin";

    scene.scene = "desk";
    // The desk scene draws no kill feed, even though scene.feed is still true.
    EXPECT_EQ(changed(compose(picture), 1000, 0, 1920, 200), 0) << "no kill feed on the desktop";
}

TEST_F(SceneRendererTest, CardsBackgroundStripesAndTexts) {
    Picture picture(1920, 1080);
    scene.scene = "pause";
    scene.theme = "sobre";
    auto v = compose(picture);
    keep(v, "scene-pause-sobre-m.png");
    // The sober pause card has an accent stripe along the top rows. The gradient runs from
    // gradient_top just below it to gradient_bottom on the last row.
    EXPECT_TRUE(near(at(v, 1900, 1), kSoberAccent)) << at(v, 1900, 1);
    EXPECT_TRUE(near(at(v, 1900, 5), to_px(kSoberTheme.gradient_top), 2)) << at(v, 1900, 5);
    EXPECT_TRUE(near(at(v, 1900, 1079), to_px(kSoberTheme.gradient_bottom), 2)) << at(v, 1900, 1079);
    EXPECT_GT(changed(v, 168, 142, 400, 180, to_px(kSoberTheme.gradient_top)), 50) << "header \"PAUSE\"";
    EXPECT_GT(changed(v, 120, 200, 1000, 330, to_px(kSoberTheme.gradient_top)), 500) << "title \"JE REVIENS VITE\"";
    // The reference colour is sampled at the frame's left edge on the same rows, so the gradient
    // does not count as change.
    EXPECT_EQ(changed(v, 0, 950, 1920, 1040, at(v, 5, 1000)), 0) << "no footer without a channel name";

    scene.theme = "skarnel";
    scene.scene = "soon";
    scene.chat = true;
    // 3725 s is 1 h 2 min 5 s, so the countdown has digits to show.
    scene.soon_until = unix_time + 3725;
    channel.name = "Kaelis";
    channel.upcoming = {{"sam. 20:00", "Skarnel"}, {"dim. 18:30", "Skarnel — ranked"}};
    chat = {line(1, "Viewer", "ça commence quand ?", now)};
    v = compose(picture);
    keep(v, "scene-soon-skarnel-m.png");
    // Hazard stripes: 16-pixel diagonal bands, opacity 0.9 over the gradient.
    for (int x : {0, 8, 15}) EXPECT_TRUE(near(at(v, x, 0), over(to_px(kGameTheme.gradient_top), kGameAccent, 0.9f), 4)) << x;
    for (int x : {16, 24, 31}) EXPECT_TRUE(near(at(v, x, 0), over(to_px(kGameTheme.gradient_top), {14, 12, 10}, 0.9f), 4)) << x;
    EXPECT_TRUE(near(at(v, 500, 20), to_px(kGameTheme.gradient_top), 3)) << "below the band";
    // The chat column sits on the right of the soon card. Each area is compared with a ground
    // colour sampled just beside it.
    EXPECT_GT(changed(v, 1260, 150, 1800, 950, at(v, 1230, 500)), 100) << "chat column";
    EXPECT_GT(changed(v, 700, 1000, 1220, 1030, at(v, 5, 1015)), 50) << "footer";
    EXPECT_GT(changed(v, 120, 880, 600, 1000, at(v, 5, 900)), 200) << "upcoming rows";
}

TEST_F(SceneRendererTest, CountdownAndItsEndText) {
    Picture picture(1920, 1080);
    scene.scene = "soon";
    scene.chat = false;
    scene.soon_until = unix_time + 3725;
    auto counting = compose(picture);
    keep(counting, "countdown.png");
    // The ground colour is taken away from the text, at the right edge. The same value serves both
    // frames because the card's background does not depend on the countdown.
    const Px ground = at(counting, 1900, 600);
    const int digits = changed(counting, 114, 330, 1200, 520, ground);
    // A deadline of 0 shows the end text in place of the digits.
    scene.soon_until = 0;
    const auto ended = compose(picture);
    const int arrives = changed(ended, 114, 330, 1200, 520, ground);
    EXPECT_GT(digits, arrives) << "140-pixel digits against the 64-pixel end text";
    EXPECT_GT(arrives, 100);
}

TEST_F(SceneRendererTest, DeskChatPanelRulesAndColourEmoji) {
    Picture picture(1920, 1080);
    scene.scene = "desk";
    scene.chat = true;
    scene.theme = "sobre";
    auto v = compose(picture);
    // Empty ring: 2 × pad + 42 + 1.4 × 22 = 96.8 high on the bottom margin.
    EXPECT_FALSE(near(at(v, 200, 1053), kBackground));
    EXPECT_FALSE(near(at(v, 200, 962), kBackground));
    EXPECT_TRUE(near(at(v, 200, 955), kBackground)) << at(v, 200, 955);
    EXPECT_GT(changed(v, 40, 960, 470, 1050), 100) << "\"CHAT\" and the empty text";

    // Although it is 500 s old, this line is still shown, because the desk chat has no 90 s limit,
    // unlike the game scene.
    ChatMessage yt = line(2, "Viewer", "coucou 🔴🔴🔴", now - 500s);
    yt.source = ChatSource::YouTube;
    ChatMessage system = line(3, "", "Kaelis s'est abonné !", now);
    system.system = true;
    ChatMessage mention = line(4, "Fan", "@kaelis bien joué", now);
    mention.mention = true;
    chat = {yt, system, mention};
    v = compose(picture);
    keep(v, "scene-desk-sobre-chat.png");
    int red = 0, accent = 0;
    for (int y = 700; y < 1056; ++y)
        for (int x = 30; x < 490; ++x) {
            const Px p = at(v, x, y);
            // Saturated red pixels can only come from the emoji, since every name colour is green
            // and the theme is sober.
            if (p.r > 180 && p.g < 90 && p.b < 90) ++red;
            if (near(p, kSoberAccent, 30)) ++accent;
        }
    EXPECT_GT(red, 40) << "the emoji keep their colours, old lines stay on the desktop";
    EXPECT_GT(accent, 100) << "system line and mention in accent";
}

TEST_F(SceneRendererTest, GameChatHidesOldLinesAndTheEmptyRing) {
    Picture picture(1920, 1080);
    scene.chat = true;
    // In the game scene an empty chat draws no panel at all, unlike the desk scene's empty ring.
    EXPECT_EQ(changed(compose(picture), 0, 0, 1920, 1080), 0) << "an empty ring draws nothing in the game";
    chat = {line(1, "Viewer", "vieux message", now - 91s)};
    // Lines older than 90 s are hidden in the game scene. The one at 89 s brings the panel back.
    EXPECT_EQ(changed(compose(picture), 0, 0, 1920, 1080), 0) << "a line older than 90 s";
    chat.push_back(line(2, "Viewer", "nouveau", now - 89s));
    const auto v = compose(picture);
    const int one = changed(v, 0, 0, 1920, 1080);
    EXPECT_GT(one, 0);
    // A huge font: the first line is still drawn.
    chat = {line(3, "Viewer", std::string(400, 'w'), now)};
    EXPECT_GT(changed(compose(picture), 0, 0, 1920, 1080), 0);
}

TEST_F(SceneRendererTest, LayersOnTopWithOpacityAndReloadedWhenTheListChanges) {
    std::vector<uint8_t> pixels(10 * 5 * 3);
    // The bytes are RGB, so setting only the first byte of each pixel makes a pure red 10×5 PNG.
    for (size_t i = 0; i < pixels.size(); i += 3) pixels[i] = 255;
    ASSERT_TRUE(write_png(overlays() / "logo.png", 10, 5, pixels).ok());
    // Each layer is file, x and y as fractions of the frame, width as a fraction of the frame's
    // width, opacity, and on. The second file is never written, so loading it fails and logs once.
    layers = {Layer{"logo.png", 0.5f, 0.5f, 0.1f, 0.5f, true}, Layer{"missing.png", 0, 0, 0.1f, 1, true},
              Layer{"logo.png", 0.0f, 0.75f, 0.25f, 1.0f, true}, Layer{"logo.png", 0.3f, 0.1f, 0.1f, 1.0f, false}};
    scene.cam_on = true;
    scene.cam = "cam";
    Picture picture(1920, 1080);
    auto v = compose(picture);
    keep(v, "layers.png");
    // 192 × 96 at (960, 540), half transparent.
    EXPECT_TRUE(near(at(v, 1050, 580), over(kBackground, {255, 0, 0}, 0.5f), 2)) << at(v, 1050, 580);
    EXPECT_TRUE(near(at(v, 1160, 580), kBackground));
    EXPECT_TRUE(near(at(v, 1050, 640), kBackground));
    // 480 × 240 at (0, 810), over the webcam box.
    EXPECT_TRUE(near(at(v, 200, 900), {255, 0, 0}, 2)) << at(v, 200, 900);
    EXPECT_TRUE(near(at(v, 470, 1045), {255, 0, 0}, 2));
    EXPECT_TRUE(near(at(v, 490, 1045), kBackground));
    EXPECT_TRUE(near(at(v, 600, 300), kBackground)) << "an off layer is not drawn";
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].rfind("Studio : image missing.png illisible (", 0), 0u) << logs[0];

    // The preview's frames leave the layers out.
    v = compose(picture, false);
    // layers_on = false leaves every layer out, for the preview's frames.
    EXPECT_TRUE(near(at(v, 1050, 580), kBackground));
    EXPECT_EQ(logs.size(), 1u) << "loading is tried again only when the list changes";

    // A deleted file keeps showing while the list keeps its counter, and
    // goes with the next change that drops it.
    fs::remove(overlays() / "logo.png");
    // The counter changes, so the list is reloaded. logo.png is gone from disk, but the bitmaps
    // already loaded under that name are reused, so both layers still show.
    ++layers_counter;
    layers[0].x = 0.6f;
    v = compose(picture);
    EXPECT_TRUE(near(at(v, 1250, 580), over(kBackground, {255, 0, 0}, 0.5f), 2)) << "reused by name";
    EXPECT_TRUE(near(at(v, 200, 900), {255, 0, 0}, 2)) << "each old bitmap of the name is reused once";
    // Turned off, then on again: its bitmap went with the off list, the file is gone.
    ++layers_counter;
    layers[2].on = false;
    compose(picture);
    ++layers_counter;
    layers[2].on = true;
    v = compose(picture);
    EXPECT_TRUE(near(at(v, 200, 900), {0, 0, 0}, 40)) << "the webcam box shows again";
    EXPECT_EQ(logs.back().rfind("Studio : image logo.png illisible (", 0), 0u) << logs.back();
}

TEST_F(SceneRendererTest, FrameSizeChangesAndErrors) {
    scene.cam_on = true;
    scene.cam = "cam";
    // At 1280×720 the scale is u = 2/3: a margin of 16, a box of about 253.3 × 142.7 and a 2-pixel
    // border. So x = 150 is inside and x = 12 is outside.
    Picture small(1280, 720);
    const auto v = compose(small);
    EXPECT_EQ(v.width, 1280u);
    EXPECT_EQ(v.height, 720u);
    // u = 2/3: box (16, 561.3)–(269.3, 704) with a 2-pixel border.
    EXPECT_TRUE(near(at(v, 150, 650), {0, 0, 0}, 40));
    EXPECT_TRUE(near(at(v, 12, 650), kBackground));
    // The renderer follows the input size from frame to frame.
    const auto big = compose(Picture(1920, 1080));
    EXPECT_EQ(big.width, 1920u);
    // A null, zero-sized input view is refused with an error.
    EXPECT_FALSE(renderer()->compose_frame(platform::BgraView{nullptr, 0, 0, 0}, true).ok());
}

// Compares blue, green and red only and ignores the fourth byte. The source picture is packed at
// kSceneTestWidth × 4 bytes per row, while the frame uses its own stride.
bool same_pixel(const platform::BgraView& v, const std::vector<uint8_t>& picture, uint32_t x, uint32_t y) {
    const uint8_t* p = v.pixels + static_cast<size_t>(y) * v.stride + static_cast<size_t>(x) * 4;
    const uint8_t* q = picture.data() + (static_cast<size_t>(y) * kSceneTestWidth + x) * 4;
    return p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
}

// Every layout of the scene test on a fixed clock: the same code gives the
// same pictures run after run ("layout-scene-….png", to compare renders
// across changes of the drawing code). The cards hide the captured picture;
// the live layouts keep its middle and its right side free of widgets.
TEST(SceneLayouts, EachLayoutDrawsTheSameOnAFixedClock) {
    // The clock, wall time and every source are fixed, and the webcam delivers one frame on start,
    // so each render depends only on the layout.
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
    // The frame is placed in the slot as soon as the webcam starts, so even the first compose of a
    // live layout has camera pixels.
    sources.start_webcam = [&](WebcamShare share) {
        std::lock_guard lock(share.slot->mutex);
        share.slot->frame = WebcamFrame{cam, 1, kSceneTestCamWidth, kSceneTestCamHeight};
    };
    sources.log = [](std::string_view) {};
    auto renderer = create_scene_renderer(sources);
    ASSERT_TRUE(renderer.ok()) << renderer.error().text();

    const platform::BgraView source{landscape.data(), kSceneTestWidth * 4, kSceneTestWidth, kSceneTestHeight};
    for (const SceneTestRender& render : scene_test_renders()) {
        scene = scene_test_scene(render, unix_time);
        // The same renderer is reused for every layout, so webcam start and stop run across scene
        // changes as they would live.
        auto frame = renderer.value()->compose_frame(source, true);
        ASSERT_TRUE(frame.ok()) << render.file_name() << ": " << frame.error().text();
        const platform::BgraView& v = frame.value();
        keep(v, "layout-" + render.file_name());

        // Cards cover the whole frame, so the sampled points must differ from the source. Live
        // layouts must leave the centre, the right edge and a point below the centre equal to the
        // source.
        const bool card = std::string(render.kind) == "soon" || std::string(render.kind) == "pause";
        for (auto [x, y] : {std::pair{960u, 540u}, std::pair{1900u, 540u}, std::pair{960u, 700u}})
            EXPECT_EQ(same_pixel(v, landscape, x, y), !card) << render.file_name() << " at " << x << "," << y;
    }
}

}  // namespace
}  // namespace tarvo
