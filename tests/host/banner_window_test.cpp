// The banner on a real X server: the window's place, size, shape, fade and
// pixels, read back through a connection of the test's own.
#include "host/banner.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include "testkit/host_peers.h"

namespace tarvo {
namespace {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << "(" << c.r << "," << c.g << "," << c.b << ")"; }

constexpr Rgb kGroundPx{11, 18, 28};
constexpr Rgb kCyanPx{0, 229, 192};

struct WindowState {
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0;
};

class XProbe {
public:
    // Connects to the display named by the DISPLAY environment variable and uses the root window
    // of the first screen.
    XProbe() : c_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~XProbe() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }

    xcb_atom_t atom(const char* name) {
        // only_if_exists is 0, so the server creates the atom if it is missing. A failed reply
        // gives atom 0.
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
        xcb_atom_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    }

    // The top-level window of the window class, or 0.
    xcb_window_t find_class(const std::string& cls) {
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (!tree) return 0;
        xcb_window_t found = 0;
        xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            // WM_CLASS holds NUL-separated names. Matching cls followed by NUL at offset 0 accepts
            // only a window whose first name is exactly cls.
            if (property_text(kids[i], XCB_ATOM_WM_CLASS).rfind(cls + '\0', 0) == 0) found = kids[i];
        }
        std::free(tree);
        return found;
    }

    std::string property_text(xcb_window_t w, xcb_atom_t prop) {
        // Reads at most 256 32-bit units of any type. A missing property or a failed reply gives
        // an empty string.
        auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                                         nullptr);
        std::string out;
        if (r) out.assign(static_cast<char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
        std::free(r);
        return out;
    }

    std::optional<uint32_t> cardinal(xcb_window_t w, const char* name) {
        auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom(name), XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::optional<uint32_t> v;
        // The value is returned only when it is exactly one 32-bit CARDINAL; anything else leaves
        // it empty.
        if (r && xcb_get_property_value_length(r) == 4) v = *static_cast<uint32_t*>(xcb_get_property_value(r));
        std::free(r);
        return v;
    }

    WindowState state(xcb_window_t w) {
        WindowState s;
        auto* attrs = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        auto* geo = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        if (attrs && geo) {
            s.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            // If either reply failed, the state stays all zero and not viewable.
            s = {s.viewable, geo->x, geo->y, geo->width, geo->height};
        }
        std::free(attrs);
        std::free(geo);
        return s;
    }

    int input_shape_rects(xcb_window_t w) {
        auto* r = xcb_shape_get_rectangles_reply(c_, xcb_shape_get_rectangles(c_, w, XCB_SHAPE_SK_INPUT), nullptr);
        // -1 means no reply. 0 means an empty input region, so the pointer reaches the windows
        // below.
        int n = r ? xcb_shape_get_rectangles_rectangles_length(r) : -1;
        std::free(r);
        return n;
    }

    // A pixel of the screen as shown (root window contents).
    Rgb pixel(int x, int y) {
        // A 1x1 Z-pixmap of the root with every plane, so the result is the composed screen, not
        // the banner window's own contents.
        auto* img = xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, int16_t(x), int16_t(y), 1, 1, ~0u), nullptr);
        Rgb px{-1, -1, -1};
        if (img && xcb_get_image_data_length(img) >= 4) {
            const uint8_t* d = xcb_get_image_data(img);
            // The first pixel's bytes are read as blue, green, red. A failed or short image leaves
            // {-1, -1, -1}, which matches no colour.
            px = {d[2], d[1], d[0]};
        }
        std::free(img);
        return px;
    }

    void set_active_window(uint32_t w) {
        // The property is replaced on the root, and the flush sends it before the banner reads the
        // focused monitor.
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &w);
        xcb_flush(c_);
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

// Keeps a picture of a part of the screen among the build's test artefacts.
void screenshot(const std::string& name, int x, int y, int w, int h) {
    std::filesystem::create_directories("artefacts");
    auto path = std::filesystem::absolute("artefacts") / name;
    // ImageMagick's import crops the root window to w x h at (x, y) and writes the picture to the
    // absolute path.
    std::string cmd = "import -window root -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
                      std::to_string(x) + "+" + std::to_string(y) + " '" + path.string() + "'";
    // A failed capture only marks the test failed; the test goes on.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::cout << "capture du bandeau : " << path << "\n";
}

class BannerOnX : public ::testing::TestWithParam<std::pair<int, int>> {
protected:
    // The server is sized from the parameter (width, height). x_ is declared first, so it is built
    // before every other member and destroyed after them.
    BannerOnX() : x_(GetParam().first, GetParam().second) {}

    void SetUp() override {
        TARVO_REQUIRE_PEER(x_.ok(), "Xvfb");
        probe_ = std::make_unique<XProbe>();
        // The probe is made only after the server check, because it connects to whatever display
        // the environment names.
        ASSERT_TRUE(probe_->ok());
        auto [tx, rx] = unbounded_channel<BannerRequest>();
        tx_ = std::move(tx);
        // The banner thread reads its clock from now_, so the test moves time by hand. now_ is
        // atomic because the test writes it while this thread reads it.
        thread_ = std::thread([this, rx = std::move(rx)]() mutable {
            banner_thread(std::move(rx), [this] { return now_.load(); });
        });
    }
    void TearDown() override {
        // The thread is joined before the probe goes, so no window work is left running when the
        // test's connection closes.
        tx_ = Sender<BannerRequest>();  // the thread ends when its channel closes
        if (thread_.joinable()) thread_.join();
        probe_.reset();
    }

    // Moves the clock 0.1 s past a show and waits for the turn that makes
    // the card visible, fading in: the card's time runs from the show.
    ::testing::AssertionResult first_visible_turn(xcb_window_t win, double shown_at) {
        now_ = shown_at + 0.1;
        if (test::wait_until([&] {
                const auto opacity = probe_->cardinal(win, "_NET_WM_WINDOW_OPACITY");
                // Neither 0, the starting opacity, nor 0xEEEEEEEE, the hold opacity (alpha 238
                // spread over 32 bits), so this turn is partway through the fade-in.
                return opacity && *opacity != 0u && *opacity != 0xEEEEEEEEu;
            }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no turn showed the card fading in";
    }

    xcb_window_t wait_for_window() {
        xcb_window_t w = 0;
        // A timeout leaves w at 0, and the callers assert on that.
        test::wait_until([&] { return (w = probe_->find_class("TarvoStudioBanner")) != 0; });
        return w;
    }

    test::PrivateXServer x_;
    std::unique_ptr<XProbe> probe_;
    Sender<BannerRequest> tx_;
    std::atomic<double> now_{0.0};
    std::thread thread_;
};

TEST_P(BannerOnX, ShownAtTheTopRightFadedAndGoneAfterItsTime) {
    const auto [screen_w, screen_h] = GetParam();
    // Worked example: 1080 rows give s = 1, a 380 x 74 card with a 28 margin at x = 1920 - 28 -
    // 380 = 1512. 2160 rows give s = 2, a 760 x 148 card at x = 3840 - 56 - 760 = 3024.
    const float s = std::clamp(screen_h / 1080.0f, 0.9f, 2.0f);
    const int w = int(380 * s), h = int(74 * s), margin = int(28 * s);
    const int x = screen_w - margin - w, y = margin;

    probe_->set_active_window(0x00f00001);  // a focused window that no longer exists: primary monitor
    tx_.send(BannerRequest{"Clip Skarnel enregistré", "Il s'affichera ici quand tu clipperas.", kCyan, 1.0f});
    xcb_window_t win = wait_for_window();
    ASSERT_NE(win, 0u) << "no banner window";
    EXPECT_EQ(probe_->property_text(win, XCB_ATOM_WM_NAME), "Tarvo Studio");
    ASSERT_TRUE(test::wait_until([&] { return probe_->state(win).viewable; }));
    auto st = probe_->state(win);
    EXPECT_EQ(st.x, x);
    EXPECT_EQ(st.y, y);
    EXPECT_EQ(st.width, w);
    EXPECT_EQ(st.height, h);
    EXPECT_EQ(probe_->input_shape_rects(win), 0) << "clicks must pass through";
    // The clock is still at the show time, 0, so the first turn must leave the card fully
    // transparent.
    EXPECT_TRUE(test::wait_until([&] { return probe_->cardinal(win, "_NET_WM_WINDOW_OPACITY") == 0u; }))
        << "the card starts transparent";
    EXPECT_FLOAT_EQ(CurrentBanner::get()->scale, s);
    ASSERT_TRUE(first_visible_turn(win, 0.0));

    now_ = 1.0;  // hold
    // One second in, the fade-in is over and the opacity must sit at the hold value.
    ASSERT_TRUE(test::wait_until([&] { return probe_->cardinal(win, "_NET_WM_WINDOW_OPACITY") == 0xEEEEEEEEu; }));

    // The painted card: accent bar, dark ground, the mark's centre (drawn after
    // the bar: wait for both, the painting may be seen half done).
    const int bar_x = x + int(6 * s) / 2, mid_y = y + h / 2;
    // At s = 1 the bar sample is (1515, 65) and the mark's centre is (1551, 65).
    const int icon_x = x + int(18 * s) + int(42 * s) / 2, icon_y = y + (h - int(42 * s)) / 2 + int(42 * s) / 2;
    ASSERT_TRUE(test::wait_until(
        [&] { return probe_->pixel(bar_x, mid_y) == kCyanPx && probe_->pixel(icon_x, icon_y) == kCyanPx; }))
        << probe_->pixel(bar_x, mid_y) << " " << probe_->pixel(icon_x, icon_y);
    // Near the bottom edge, halfway across, there must be only the dark ground.
    EXPECT_EQ(probe_->pixel(x + w / 2, y + h - int(4 * s)), kGroundPx);
    EXPECT_NE(probe_->pixel(x, y), kGroundPx) << "the corner is cut round";
    // The result is not checked here; this only waits for bright title pixels, since ground and
    // accent both have a red below 120.
    test::wait_until([&] {  // the title is drawn last
        int n = 0;
        for (int px = x + int(74 * s); px < x + int(200 * s); ++px) n += probe_->pixel(px, y + int(30 * s)).r > 120;
        return n > 3;
    });
    int lit = 0;
    for (int px = x + int(74 * s); px < x + int(200 * s); ++px) {
        // Every second row of the title's band is sampled. More than 20 bright pixels count as
        // drawn text.
        for (int py = y + int(13 * s); py < y + int(40 * s); py += 2) lit += probe_->pixel(px, py).r > 120;
    }
    EXPECT_GT(lit, 20) << "the title is drawn";
    screenshot("banner-" + std::to_string(screen_h) + ".png", x - 20, y - 20, w + 40, h + 40);

    now_ = 3.9;
    // 3.9 s is past the 3.85 s lifetime, so the window must be unmapped.
    EXPECT_TRUE(test::wait_until([&] { return !probe_->state(win).viewable; })) << "still shown after 3.85 s";
    EXPECT_EQ(CurrentBanner::get()->title, "Clip Skarnel enregistré") << "the slot keeps the last banner";
}

// The instances are named "1080p" and "2160p" after the screen height.
INSTANTIATE_TEST_SUITE_P(Screens, BannerOnX, ::testing::Values(std::pair{1920, 1080}, std::pair{3840, 2160}),
                         [](const auto& info) { return std::to_string(info.param.second) + "p"; });

// A separate suite, so the pixel positions below, worked out for 1920 x 1080, run only on that
// screen.
class BannerOn1080 : public BannerOnX {};

TEST_P(BannerOn1080, SecondRequestReplacesTheCardAndRestartsTheTime) {
    tx_.send(BannerRequest{"Premier", "un", kCyan, 1.0f});
    xcb_window_t win = wait_for_window();
    ASSERT_NE(win, 0u);
    // Shown (its show time read) before the clock moves on.
    ASSERT_TRUE(test::wait_until([&] { return probe_->state(win).viewable; }));
    ASSERT_TRUE(first_visible_turn(win, 0.0));
    now_ = 2.0;
    // The first card is at its hold opacity before the second request arrives.
    ASSERT_TRUE(test::wait_until([&] { return probe_->cardinal(win, "_NET_WM_WINDOW_OPACITY") == 0xEEEEEEEEu; }));
    tx_.send(BannerRequest{"Un titre beaucoup trop long pour tenir sur la carte du bandeau en jeu, coupé",
                           "Sous-titre\navec un saut de ligne & <balises>", kRed, 1.0f});
    // (1515, 65) is the bar's centre at s = 1; it turns red once the second request has been
    // painted.
    ASSERT_TRUE(test::wait_until([&] { return probe_->pixel(1512 + 3, 28 + 37) == (Rgb{255, 93, 108}); }))
        << "the red accent of the second request";
    // The fade restarts from 2.0, the second request's show time, rather than going on from the
    // first card.
    ASSERT_TRUE(first_visible_turn(win, 2.0));
    EXPECT_EQ(CurrentBanner::get()->subtitle, "Sous-titre\navec un saut de ligne & <balises>");
    // The title stays inside its line: nothing drawn right of x 366 in it.
    for (int py = 28 + 13; py < 28 + 40; ++py) {
        // This scans x 1879 to 1889, the right end of the title's row band, which must show only
        // ground.
        for (int px = 1512 + 367; px < 1512 + 378; ++px) EXPECT_EQ(probe_->pixel(px, py), kGroundPx) << px << "," << py;
    }
    screenshot("banner-long.png", 1492, 8, 420, 114);
    now_ = 5.8;  // 3.8 s after the second request: still there
    // The pause gives the banner thread turns at 5.8, where the card must still be shown.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(probe_->state(win).viewable);
    now_ = 5.9;
    EXPECT_TRUE(test::wait_until([&] { return !probe_->state(win).viewable; }));
}

INSTANTIATE_TEST_SUITE_P(Screen, BannerOn1080, ::testing::Values(std::pair{1920, 1080}),
                         [](const auto&) { return std::string("1080p"); });

TEST(BannerNoDisplay, ThreadEndsAndRequestsAreDropped) {
    // No server is expected at display :4095, so banner_thread cannot open its window.
    test::ScopedEnv env("DISPLAY", ":4095");
    auto [tx, rx] = unbounded_channel<BannerRequest>();
    std::thread t([rx = std::move(rx)]() mutable { banner_thread(std::move(rx)); });
    t.join();  // returns at once without a window
    // Once the thread has ended, its receiver is gone and send reports failure.
    EXPECT_FALSE(tx.send(BannerRequest{"perdu", "", kCyan, 1.0f}));
}

TEST(ShowBanner, StartsTheThreadOnceAndShowsTheCard) {
    test::PrivateXServer x;
    TARVO_REQUIRE_PEER(x.ok(), "Xvfb");
    XProbe probe;
    // Two calls in a row. The second, Done, must be the one left in the slot, with the cyan
    // accent, on the primary monitor at x 1512.
    show_banner("Bandeau Tarvo Studio", "Il s'affichera ici quand tu clipperas.", BannerKind::Failed);
    show_banner("EN DIRECT sur Twitch", "", BannerKind::Done);
    xcb_window_t win = 0;
    ASSERT_TRUE(test::wait_until([&] { return (win = probe.find_class("TarvoStudioBanner")) != 0; }));
    ASSERT_TRUE(test::wait_until([&] {
        auto b = CurrentBanner::get();
        return b && b->title == "EN DIRECT sur Twitch";
    }));
    EXPECT_EQ(CurrentBanner::get()->accent, kCyan);
    ASSERT_TRUE(test::wait_until([&] { return probe.state(win).viewable; }));
    EXPECT_EQ(probe.state(win).x, 1512);
}

}  // namespace
}  // namespace tarvo
