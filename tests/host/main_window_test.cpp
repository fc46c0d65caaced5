#include "host/main_window.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "core/paths.h"
#include "host/clip_http_listener.h"
#include "host/page_server.h"
#include "studio/preview_slot.h"
#include "studio/preview_thread.h"
#include "test_home.h"
#include "library/library.h"
#include "testkit/host_peers.h"
#include "testkit/testkit.h"
#include "testkit/test_clip.h"
#include "x_windows.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::uri_component;

using test::run_tool;
using test::XServer;

// A short H.264 + AAC MP4, index first like the program's clips.
fs::path test_movie() {
    const fs::path movie = test::shared_clips() / "Skarnel 2024-05-03 21-14-00.mp4";
    if (!fs::exists(movie)) {
        const auto failed = test::make_test_clip(
            movie, {.seconds = "16", .video_options = "-b:v 3M", .audio_options = "-b:a 128k"});
        EXPECT_FALSE(failed) << *failed;
    }
    return movie;
}

// A full-size clip: 30 s of 1080p at 10 Mbit/s with sound, index first.
fs::path long_movie() {
    const fs::path movie = test::shared_clips() / "Skarnel 2024-05-04 22-30-00.mp4";
    if (!fs::exists(movie)) {
        const auto failed =
            test::make_test_clip(movie, {.pattern = "testsrc2=size=1920x1080:rate=30",
                                         .seconds = "30",
                                         .video_options = "-b:v 10M -minrate 10M -maxrate 10M -bufsize 10M -g 60",
                                         .audio_options = "-b:a 128k"});
        EXPECT_FALSE(failed) << *failed;
    }
    return movie;
}

class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::shared_home();
        ASSERT_TRUE(x_server_.ok()) << "Xvfb";
        TARVO_REQUIRE_PEER(test::window_toolkit_ready(), "serveur X (Xvfb)");
        std::string error;
        listener_ = ClipHttpListener::start(error);
        ASSERT_TRUE(listener_) << error;
    }
    void TearDown() override {
        window_.reset();
        spin(100ms);
    }

    // Hooks whose page server adds "/test.html" with `script` to the real routes.
    MainWindowHooks hooks(const std::string& script) {
        MainWindowHooks h;
        h.on_page_message = [this](std::string text) {
            messages_.push_back(json::parse(text, nullptr, false));
        };
        h.on_closed = [this] {
            ++closed_;
            window_.reset();
        };
        h.on_shown = [this](bool on) { shown_.push_back(on); };
        h.open_url = [this](const std::string& url) { opened_.push_back(url); };
        h.media_base = listener_->media_base();
        const std::string page =
            "<!doctype html><html><head><meta charset=utf-8></head><body style='margin:0'>"
            "<a id=link href='https://example.org/page'>page</a>"
            "<a id=blank target=_blank href='https://example.org/blank' "
            "style='position:fixed;left:0;top:40px;width:100%;height:600px;display:block'>blank</a>"
            "<script>const post = m => window.ipc.postMessage(JSON.stringify(m));\n" +
            script + "</script></body></html>";
        h.page_server = [page](std::string_view target, std::optional<std::string_view> range) {
            if (split_target(target).path == "/test.html") return text_response(200, "text/html; charset=utf-8", page);
            return serve_page_request(target, range);
        };
        h.start_address = "tarvo://app/test.html";
        return h;
    }

    void open(const MainWindowHooks& h) {
        show_main_window(window_, h, [this](const std::string& text) { toasts_.push_back(text); });
        ASSERT_TRUE(window_) << (toasts_.empty() ? "" : toasts_.back());
    }

    // Runs the UI loop until `done` or the time is up.
    bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            if (!iterate_window_toolkit(false)) std::this_thread::sleep_for(2ms);
        }
        return done();
    }
    void spin(std::chrono::milliseconds time) {
        spin_until([] { return false; }, time);
    }

    // The next message with that "cmd" after the last one taken.
    std::optional<json> next(const std::string& cmd, std::chrono::milliseconds limit = 20s) {
        std::optional<json> found;
        size_t& from = taken_[cmd];
        spin_until(
            [&] {
                for (; from < messages_.size(); ++from) {
                    const json& m = messages_[from];
                    if (m.is_object() && m.value("cmd", "") == cmd) {
                        found = m;
                        ++from;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

    std::string last_message() const { return messages_.empty() ? "(aucun message)" : messages_.back().dump(); }

    // The real page, ready, its players reading from `media_base`.
    void open_real_page(const std::string& media_base) {
        MainWindowHooks h;
        h.on_page_message = [this](std::string text) { messages_.push_back(json::parse(text, nullptr, false)); };
        h.on_closed = [this] { window_.reset(); };
        h.open_url = [this](const std::string& url) { opened_.push_back(url); };
        h.media_base = media_base;
        open(h);
        ASSERT_TRUE(next("ready"));
    }

    // The real page, its clip list holding `clip` alone (chosen, not
    // playing), its players reading from `media_base`; then the player as
    // the page sees it, four times a second, on the page's clock ("player").
    void open_real_page_with(const fs::path& clip, const std::string& media_base) {
        ASSERT_NO_FATAL_FAILURE(open_real_page(media_base));
        const std::string name = clip.stem().string();
        push_to_page(*window_, {{"type", "state"},
                                {"version", "1.7.1"},
                                {"hotkeys", {"F8", "F9", "F10", "F11"}},
                                {"clips", json::array({{{"at", 1714770840}, {"clip_id", 0}, {"game", "Skarnel"},
                                                        {"name", name}, {"path", clip.string()},
                                                        {"size", fs::file_size(clip)}, {"title", name},
                                                        {"trigger", "hotkey"}, {"uploading", false}, {"url", ""}}})},
                                {"account", {{"linked", false}, {"name", ""}}},
                                {"status", {{"ok", true}, {"text", "Prêt"}}},
                                {"settings", json::object()},
                                {"stream", json::object()}});
        window_->web().run_script(
            "setInterval(() => { const v = document.querySelector('#player video');"
            " window.ipc.postMessage(JSON.stringify(v ? { cmd: 'player', src: v.getAttribute('src'), paused: v.paused,"
            " ended: v.ended, muted: v.muted, t: v.currentTime, d: v.duration, rs: v.readyState,"
            " error: v.error && v.error.code, now: performance.now() } : { cmd: 'player' })); }, 250);");
    }

    // The next report of the page's player that `wanted` takes, within
    // `limit` in all (a player that never gets there still reports).
    std::optional<json> player_when(const std::function<bool(const json&)>& wanted, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto m = next("player", left);
            if (!m || (m->contains("src") && wanted(*m))) return m;
        }
    }

    // The window toolkit starts on an X server of the test's own, so these
    // tests run beside the other window tests: no window, focus or click of
    // theirs reaches another test. It goes last, after the window.
    test::PrivateXServer x_server_;
    std::unique_ptr<ClipHttpListener> listener_;
    std::unique_ptr<MainWindow> window_;
    std::vector<json> messages_;
    std::map<std::string, size_t> taken_;
    std::vector<std::string> opened_, toasts_;
    std::vector<bool> shown_;
    int closed_ = 0;
};

TEST_F(WebViewTest, PageBridgeSchemeAndPushWork) {
    const fs::path clip = test::shared_clips() / "bridge.mp4";
    test::write_file(clip, "0123456789");
    test::write_file(test::shared_home() / "outside.mp4", "outside");
    const std::string script =
        "window.tarvo = { receive: m => post({ cmd: 'got', msg: m }) };\n"
        "post({ cmd: 'ready', base: window.TARVO_MEDIA_BASE, frozen: Object.isFrozen(window.ipc), href: location.href });\n"
        "fetch('clip?f=" + uri_component(clip.string()) + "', { headers: { Range: 'bytes=2-5' } })\n"
        "  .then(async r => post({ cmd: 'fetch', status: r.status, body: await r.text(), range: r.headers.get('Content-Range') }))\n"
        "  .catch(e => post({ cmd: 'fetch', error: String(e) }));\n"
        "fetch('clip?f=" + uri_component((test::shared_home() / "outside.mp4").string()) + "')\n"
        "  .then(async r => post({ cmd: 'outside', status: r.status, body: await r.text() }))\n"
        "  .catch(e => post({ cmd: 'outside', error: String(e) }));\n";
    open(hooks(script));

    const auto ready = next("ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["base"], listener_->media_base());
    EXPECT_EQ((*ready)["frozen"], true);
    EXPECT_EQ((*ready)["href"], "tarvo://app/test.html");

    XServer x;
    ASSERT_TRUE(x);
    EXPECT_EQ(x.windows_named("Tarvo Studio").size(), 1u);
    EXPECT_TRUE(fs::is_directory(data_dir() / "webview"));

    const auto fetched = next("fetch");
    ASSERT_TRUE(fetched);
    EXPECT_EQ(*fetched, (json{{"cmd", "fetch"}, {"status", 206}, {"body", "2345"}, {"range", "bytes 2-5/10"}}));
    const auto outside = next("outside");
    ASSERT_TRUE(outside);
    EXPECT_EQ(*outside, (json{{"cmd", "outside"}, {"status", 403}, {"body", "interdit"}}));

    const json message = {{"type", "toast"}, {"ok", true}, {"text", "Clip « enregistré » \"</script>\\"}};
    push_to_page(*window_, message);
    const auto got = next("got");
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["msg"], message);
}

// A long full-size clip in the real page, through the loopback listener:
// it plays on well past the first mebibytes of the file, then a trim handle
// moved near the end seeks there while it plays, and it plays on to its end.
// The web view's player now and then freezes on the picture it sought (the
// sound plays on, the pictures never end); the page then loads the clip
// again from where it stood, so the clip still reaches its end.
TEST_F(WebViewTest, VideoPlaysThroughTheLoopbackListenerAndSeeks) {
    const fs::path movie = long_movie();
    // Many times the largest span the clip server hands out at once.
    ASSERT_GT(fs::file_size(movie), 30u * 1000 * 1000);
    ASSERT_NO_FATAL_FAILURE(open_real_page_with(movie, listener_->media_base()));
    const auto loaded = player_when([](const json& m) { return m["rs"].get<int>() >= 1; }, 30s);
    ASSERT_TRUE(loaded) << last_message();
    EXPECT_EQ((*loaded)["src"], listener_->media_base() + "clip?f=" + uri_component(movie.string()));
    EXPECT_NEAR((*loaded)["d"].get<double>(), 30.0, 0.2);

    window_->web().run_script("document.querySelector('#player video').play();");
    const auto ends_early = [](const json& m) { return m["ended"].get<bool>() || !m["error"].is_null(); };
    const auto playing = player_when([&](const json& m) { return ends_early(m) || m["t"].get<double>() > 10.5; }, 90s);
    ASSERT_TRUE(playing) << "la lecture n'atteint pas 10 s : " << last_message();
    EXPECT_FALSE(ends_early(*playing)) << playing->dump();
    EXPECT_FALSE((*playing)["paused"].get<bool>()) << playing->dump();
    EXPECT_FALSE((*playing)["muted"].get<bool>()) << playing->dump();

    // The end handle at 90 %: the player goes to 27 s and plays on from there.
    window_->web().run_script("(h => { h.value = 900; h.dispatchEvent(new Event('input')); })(document.getElementById('rb'));");
    const auto sought = player_when([](const json& m) { return m["t"].get<double>() >= 26.9; }, 30s);
    ASSERT_TRUE(sought) << last_message();
    EXPECT_FALSE(ends_early(*sought)) << sought->dump();
    EXPECT_LT((*sought)["t"].get<double>(), 29.0) << sought->dump();
    const auto ended = player_when([&](const json& m) { return ends_early(m); }, 90s);
    ASSERT_TRUE(ended) << "la lecture ne va pas au bout : " << last_message();
    EXPECT_TRUE((*ended)["ended"].get<bool>()) << ended->dump();
    EXPECT_NEAR((*ended)["t"].get<double>(), 30.0, 0.3) << ended->dump();
}

// An OBS replay as OBS writes it by default (H.264 and AAC in Matroska), in
// OBS's own folder and known to the library: the web view's player takes it
// from the loopback listener, decodes its pictures and plays it.
TEST_F(WebViewTest, AnOBSReplayInMatroskaPlays) {
    const fs::path folder = test::shared_home() / "Vidéos OBS";
    fs::create_directories(folder);
    const fs::path replay = folder / "Replay 2026-12-15 19-00-00.mkv";
    if (!fs::exists(replay)) {
        test::TestClipSpec spec;  // H.264 and AAC, as OBS records them
        spec.pattern = "testsrc2=size=640x360:rate=30";
        spec.seconds = "6";
        const auto failed = test::make_test_clip(replay, spec);
        ASSERT_FALSE(failed) << *failed;
    }
    ASSERT_TRUE(record_clip(replay.string(), "hotkey", "", "").ok());
    const std::string script =
        "const v = document.createElement('video');\n"
        "v.src = window.TARVO_MEDIA_BASE + 'clip?f=" + uri_component(replay.string()) + "';\n"
        "v.autoplay = true; document.body.appendChild(v);\n"
        "v.addEventListener('error', () => post({ cmd: 'error', code: v.error && v.error.code, text: v.error && v.error.message }));\n"
        "setInterval(() => post({ cmd: 'tick', rs: v.readyState, t: v.currentTime, d: v.duration, paused: v.paused,\n"
        "                         w: v.videoWidth, h: v.videoHeight }), 250);\n";
    open(hooks(script));
    std::optional<json> found;
    spin_until([&] {
        for (const json& m : messages_) {
            if (m.value("cmd", "") == "error" || (m.value("cmd", "") == "tick" && m.value("t", 0.0) > 2.0)) {
                found = m;
                return true;
            }
        }
        return false;
    }, 60s);
    ASSERT_TRUE(found) << "la lecture n'atteint pas 2 s : " << last_message();
    ASSERT_EQ((*found)["cmd"], "tick") << found->dump();
    EXPECT_EQ((*found)["w"], 640);
    EXPECT_EQ((*found)["h"], 360);
    EXPECT_GE((*found)["rs"].get<int>(), 2) << "a picture decoded";
    EXPECT_NEAR((*found)["d"].get<double>(), 6.0, 0.2);
}

// The page's preview loop as the Studio screen runs it: no image answers
// 204 and still makes the preview wanted; a stored image comes back as
// itself and the web view decodes it.
TEST_F(WebViewTest, PreviewAnswersNoContentThenTheStoredImage) {
    const std::string script =
        "const ask = tag => fetch('preview?t=' + Date.now())\n"
        "  .then(async r => { const b = await r.blob();\n"
        "    const out = { cmd: tag, status: r.status, type: r.headers.get('Content-Type'),\n"
        "                  cache: r.headers.get('Cache-Control'), size: b.size };\n"
        "    if (r.status !== 200) return post(out);\n"
        "    const img = new Image();\n"
        "    img.onload = () => post({ ...out, w: img.naturalWidth, h: img.naturalHeight });\n"
        "    img.onerror = () => post({ ...out, w: -1 });\n"
        "    img.src = URL.createObjectURL(b); })\n"
        "  .catch(e => post({ cmd: tag, error: String(e) }));\n"
        "window.tarvo = { receive: m => ask(m.tag) };\n"
        "ask('first');\n";
    EXPECT_FALSE(preview_wanted());
    open(hooks(script));
    const auto first = next("first");
    ASSERT_TRUE(first) << last_message();
    EXPECT_EQ((*first)["status"], 204);
    EXPECT_EQ((*first)["size"], 0);
    EXPECT_EQ((*first)["cache"], "no-store");
    EXPECT_TRUE(preview_wanted());

    PreviewFrame frame;
    frame.width = 320;
    frame.height = 180;
    frame.pixels.assign(size_t{320} * 180 * 3, 90);
    for (const auto& [encoder, type] : {std::pair{platform_jpeg_encoder(), "image/jpeg"}, std::pair{PreviewJpegEncoder{}, "image/bmp"}}) {
        auto image = encode_preview(frame, encoder);
        ASSERT_TRUE(image);
        const size_t size = image->bytes.size();
        set_preview(std::move(image->bytes), image->media_type);
        push_to_page(*window_, {{"tag", type}});
        const auto got = next(type);
        ASSERT_TRUE(got) << last_message();
        EXPECT_EQ((*got)["status"], 200);
        EXPECT_EQ((*got)["type"], type);
        EXPECT_EQ((*got)["cache"], "no-store");
        EXPECT_EQ((*got)["size"], size);
        EXPECT_EQ((*got)["w"], 320);
        EXPECT_EQ((*got)["h"], 180);
    }

    // A capture loop ended: no image again until a new one is stored.
    preview_slot().clear_image();
    push_to_page(*window_, {{"tag", "cleared"}});
    const auto cleared = next("cleared");
    ASSERT_TRUE(cleared) << last_message();
    EXPECT_EQ((*cleared)["status"], 204);
    EXPECT_TRUE(preview_wanted());
}

TEST_F(WebViewTest, OutsideAddressesGoToTheBrowserAndThePageStays) {
    const std::string script =
        "window.tarvo = { receive: m => {\n"
        "  if (m.go === 'link') document.getElementById('link').click();\n"
        "  if (m.go === 'file') location.href = 'file:///etc/hostname';\n"
        "  if (m.go === 'data') location.href = 'data:text/html,<p>x</p>';\n"
        "  post({ cmd: 'pong', go: m.go, href: location.href });\n"
        "} };\n"
        "post({ cmd: 'ready', nonce: Math.random() });\n";
    open(hooks(script));
    ASSERT_TRUE(next("ready"));

    push_to_page(*window_, {{"go", "link"}});
    ASSERT_TRUE(spin_until([&] { return !opened_.empty(); }));
    EXPECT_EQ(opened_, std::vector<std::string>{"https://example.org/page"});

    // A real click (a user gesture) on a link that asks for a window of its own.
    XServer x;
    const auto wins = x.windows_named("Tarvo Studio");
    ASSERT_EQ(wins.size(), 1u);
    run_tool("xdotool mousemove --window " + std::to_string(wins[0]) + " 300 300 click 1 2>&1");
    ASSERT_TRUE(spin_until([&] { return opened_.size() == 2; }));
    EXPECT_EQ(opened_[1], "https://example.org/blank");

    for (const std::string go : {"file", "data"}) push_to_page(*window_, {{"go", go}});
    spin(1500ms);
    push_to_page(*window_, {{"go", "check"}});
    const auto pong = [&] {
        std::optional<json> last;
        while (auto m = next("pong", 5s)) last = m;
        return last;
    }();
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["href"], "tarvo://app/test.html");
    EXPECT_EQ(window_->web().current_uri(), "tarvo://app/test.html");
    EXPECT_EQ(opened_.size(), 2u);       // only web addresses reach the browser
    EXPECT_EQ(x.windows_named("Tarvo Studio").size(), 1u);  // and no second window opened
    EXPECT_FALSE(next("ready", 100ms));  // the page was never reloaded
}

// Frames inside the page never reach the program through the handler that
// WebKit offers every frame, and frames of another origin (a sandboxed
// document, a data: address) not through the page's bridge either.
TEST_F(WebViewTest, FramesInsideThePageCannotPostMessages) {
    const std::string direct =
        "<script>try { window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd: 'from_frame', "
        "where: 'handler ' + location.href})); } catch (e) {}"
        "try { window.ipc.postMessage(JSON.stringify({cmd: 'from_frame', where: 'own bridge'})); } catch (e) {}</script>";
    const std::string via_parent =
        direct + "<script>try { parent.ipc.postMessage(JSON.stringify({cmd: 'from_frame', where: 'parent ' + location.href})); } "
                 "catch (e) {}</script>";
    // As script literals that never close the page's own script element.
    const auto js = [](const std::string& text) {
        std::string literal = nlohmann::json(text).dump();
        for (size_t at; (at = literal.find("</")) != std::string::npos;) literal.replace(at, 2, "<\\/");
        return literal;
    };
    const std::string script =
        "const frames = [];\n"
        "const add = (attrs) => { const f = document.createElement('iframe'); Object.assign(f, attrs);\n"
        "  frames.push(new Promise(r => { f.onload = r; setTimeout(r, 3000); })); document.body.appendChild(f); };\n"
        "add({ srcdoc: " + js(direct) + " });\n"
        "add({ src: 'tarvo://app/frame.html' });\n"
        "add({ srcdoc: " + js(via_parent) + ", sandbox: 'allow-scripts' });\n"
        "add({ src: 'data:text/html,' + encodeURIComponent(" + js(via_parent) + ") });\n"
        "Promise.all(frames).then(() => setTimeout(() => post({ cmd: 'done' }), 500));\n";
    MainWindowHooks h = hooks(script);
    const auto page_server = h.page_server;
    h.page_server = [page_server, direct](std::string_view target, std::optional<std::string_view> range) {
        if (split_target(target).path == "/frame.html")
            return text_response(200, "text/html; charset=utf-8", "<!doctype html>" + direct);
        return page_server(target, range);
    };
    open(h);
    const bool done = next("done", 30s).has_value();
    std::string all;
    for (const auto& m : messages_) all += m.dump() + "\n";
    ASSERT_TRUE(done) << all;
    spin(500ms);
    for (const auto& m : messages_) EXPECT_FALSE(m.is_object() && m.value("cmd", "") == "from_frame") << m.dump();
}

TEST_F(WebViewTest, ClosingFiresClosedAndReopeningStartsThePageAfresh) {
    const std::string script =
        "const before = localStorage.getItem('nonce');\n"
        "const nonce = String(Math.random());\n"
        "localStorage.setItem('nonce', nonce);\n"
        "post({ cmd: 'ready', nonce, before });\n";
    const MainWindowHooks h = hooks(script);
    open(h);
    const auto first = next("ready");
    ASSERT_TRUE(first);

    // Asking again while open brings the same page forward without a reload.
    show_main_window(window_, h, nullptr);
    EXPECT_FALSE(next("ready", 500ms));

    XServer x;
    auto wins = x.windows_named("Tarvo Studio");
    ASSERT_EQ(wins.size(), 1u);

    // Minimised and restored (what a window manager does: unmap, map).
    x.unmap(wins[0]);
    spin_until([&] { return shown_.size() >= 1; }, 5s);
    x.map(wins[0]);
    spin_until([&] { return shown_.size() >= 2; }, 5s);
    EXPECT_EQ(shown_, (std::vector<bool>{false, true}));
    EXPECT_TRUE(window_->shown());

    x.request_close(wins[0]);
    ASSERT_TRUE(spin_until([&] { return closed_ == 1; }));
    EXPECT_FALSE(window_);
    spin(300ms);
    EXPECT_TRUE(x.windows_named("Tarvo Studio").empty());

    open(h);
    const auto second = next("ready");
    ASSERT_TRUE(second);
    EXPECT_NE((*second)["nonce"], (*first)["nonce"]);
    EXPECT_EQ((*second)["before"], (*first)["nonce"]);  // stored page data outlive the window
    EXPECT_TRUE(toasts_.empty());
}

TEST_F(WebViewTest, ToolkitPiecesOverThePageTakeTheDarkTheme) {
    // Drop-down lists, menus and dialogs that the toolkit opens over the dark
    // page follow this setting of the toolkit.
    open(hooks("post({ cmd: 'ready' });\n"));
    ASSERT_TRUE(next("ready"));
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    EXPECT_TRUE(dark);
}

// A clip server whose transfers come slowly: a quarter of the file at once,
// then a small piece every tenth of a second, far slower than the clip plays.
// It answers every request so (a Range "bytes=N-" from N) and keeps the
// address of each.
class DrippingClipServer {
public:
    explicit DrippingClipServer(std::string data) : data_(std::move(data)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        accepting_ = std::thread([this] { accept_loop(); });
    }
    ~DrippingClipServer() {
        stop_ = true;
        if (accepting_.joinable()) accepting_.join();
        for (auto& t : serving_) t.join();
        if (fd_ >= 0) close(fd_);
    }
    std::string media_base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/s/"; }
    std::vector<std::string> targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) serving_.emplace_back([this, conn] { serve(conn); });
        }
    }
    bool send_all(int conn, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    void serve(int conn) {
        std::string head;
        char buf[4096];
        while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{conn, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        const auto space = head.find(' ');
        const std::string target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
        }
        size_t at = 0;
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto range = lower.find("\r\nrange: bytes=");
        if (range != std::string::npos) at = std::strtoull(lower.c_str() + range + 16, nullptr, 10);
        at = std::min(at, data_.size() - 1);
        const std::string size = std::to_string(data_.size());
        std::string answer = range == std::string::npos ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 Partial Content\r\n";
        answer += "content-type: video/mp4\r\naccept-ranges: bytes\r\ncontent-length: " +
                  std::to_string(data_.size() - at) + "\r\n";
        if (range != std::string::npos)
            answer += "content-range: bytes " + std::to_string(at) + "-" + std::to_string(data_.size() - 1) + "/" + size + "\r\n";
        answer += "connection: close\r\n\r\n";
        const size_t first = std::max(at, data_.size() / 4);
        bool alive = send_all(conn, answer) && send_all(conn, std::string_view(data_).substr(at, first - at));
        const size_t piece = std::max<size_t>(64, data_.size() / 3000);
        for (at = first; alive && !stop_ && at < data_.size(); at += piece) {
            std::this_thread::sleep_for(100ms);
            alive = send_all(conn, std::string_view(data_).substr(at, piece));
        }
        close(conn);
    }

    std::string data_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> targets_;
    std::thread accepting_;
    std::vector<std::thread> serving_;
};

// The real page plays a clip that arrives far slower than it plays: the
// player waits for its data and is never restarted, and a pause holds where
// the clip stood.
TEST_F(WebViewTest, RealPagePlayerWaitsForASlowClipAndHoldsItsPause) {
    const fs::path movie = test::shared_clips() / "Skarnel 2024-05-05 18-00-00.mp4";
    if (!fs::exists(movie)) {
        const auto failed = test::make_test_clip(movie, {.pattern = "testsrc2=size=320x180:rate=25", .seconds = "6"});
        ASSERT_FALSE(failed) << *failed;
    }
    DrippingClipServer server(test::read_file(movie));
    ASSERT_NO_FATAL_FAILURE(open_real_page_with(movie, server.media_base()));
    const auto loaded = player_when([](const json& m) { return m["rs"].get<int>() >= 1; }, 30s);
    ASSERT_TRUE(loaded) << last_message();
    const std::string src = (*loaded)["src"];

    // Playing until the data runs short, then waiting while it drips for
    // twice as long as any stall the page would act on.
    window_->web().run_script("document.querySelector('#player video').play();");
    const auto waiting = player_when(
        [](const json& m) { return !m["paused"].get<bool>() && m["t"].get<double>() > 0 && m["rs"].get<int>() < 3; }, 60s);
    ASSERT_TRUE(waiting) << last_message();
    const double since = (*waiting)["now"];
    auto m = player_when(
        [&](const json& p) {
            EXPECT_EQ(p["src"], src) << p.dump();
            EXPECT_FALSE(p["paused"].get<bool>()) << p.dump();
            return p["now"].get<double>() > since + 6000;
        },
        30s);
    ASSERT_TRUE(m) << last_message();
    for (const std::string& target : server.targets()) EXPECT_EQ(target.find("&r="), std::string::npos) << target;

    // The user pauses: the player stays where it stood.
    window_->web().run_script("document.querySelector('#player video').pause();");
    const auto paused = player_when([](const json& p) { return p["paused"].get<bool>(); }, 30s);
    ASSERT_TRUE(paused) << last_message();
    const double at = (*paused)["t"];
    m = player_when(
        [&](const json& p) {
            EXPECT_EQ(p["src"], src) << p.dump();
            EXPECT_TRUE(p["paused"].get<bool>()) << p.dump();
            EXPECT_EQ(p["t"].get<double>(), at) << p.dump();
            return p["now"].get<double>() > (*paused)["now"].get<double>() + 6000;
        },
        30s);
    ASSERT_TRUE(m) << last_message();
    for (const std::string& target : server.targets()) EXPECT_EQ(target.find("&r="), std::string::npos) << target;
}

TEST_F(WebViewTest, RealPageShowsACannedState) {
    const fs::path movie = test_movie();
    const fs::path dir = test::shared_clips();
    test::write_file(dir / "Skarnel 2024-05-02 20-00-00.mp4", std::string(1048576, 'x'));
    test::write_file(dir / "a+b & c.mp4", std::string(1048577, 'x'));
    ASSERT_NO_FATAL_FAILURE(open_real_page(listener_->media_base()));

    const json clips = json::array({
        {{"at", 1714770840}, {"clip_id", 0}, {"game", "Skarnel"}, {"name", "Skarnel 2024-05-03 21-14-00"},
         {"path", movie.string()}, {"size", fs::file_size(movie)}, {"title", "Skarnel 2024-05-03 21-14-00"},
         {"trigger", "hotkey"}, {"uploading", true}, {"url", ""}},
        {{"at", 1714680000}, {"clip_id", 42}, {"game", "Skarnel"}, {"name", "Skarnel 2024-05-02 20-00-00"},
         {"path", (dir / "Skarnel 2024-05-02 20-00-00.mp4").string()}, {"size", 1048576},
         {"title", "Clip auto · 3 kills"}, {"trigger", "kill"}, {"uploading", false},
         {"url", "https://orvane.example/clips/42"}},
        {{"at", 1714500000}, {"clip_id", 0}, {"game", ""}, {"name", "a+b & c"}, {"path", (dir / "a+b & c.mp4").string()},
         {"size", 1048577}, {"title", "a+b & c"}, {"trigger", ""}, {"uploading", false}, {"url", ""}},
    });
    const json state = {
        {"type", "state"},
        {"version", "1.7.1"},
        {"hotkeys", {"F8", "F9", "F10", "F11"}},
        {"clips", clips},
        {"account", {{"linked", true}, {"name", "Joueur"}}},
        {"status", {{"ok", true}, {"text", "Enregistrement · Skarnel"}}},
        {"settings",
         {{"auto_kill", false}, {"auto_upload", false}, {"autostart", false}, {"clip_seconds", 30}, {"hotkey", "F9"},
          {"mic", false}, {"obs", false}, {"overlay", false}, {"perf", "max"}, {"reminders", false},
          {"share_sessions", false}}},
        {"stream",
         {{"delay", 0}, {"info", {{"ok", true}, {"configured", false}}}, {"login", ""}, {"open", false},
          {"phase", "off"}, {"quality", "720p60"}}},
    };
    push_to_page(*window_, state);
    spin(2500ms);

    XServer x;
    const auto wins = x.windows_named("Tarvo Studio");
    ASSERT_EQ(wins.size(), 1u);
    fs::create_directories("artefacts");
    const fs::path shot = fs::absolute("artefacts/main_window.png");
    const std::string out = run_tool("import -window " + std::to_string(wins[0]) + " '" + shot.string() + "' 2>&1");
    ASSERT_TRUE(fs::exists(shot)) << out;
    EXPECT_GT(fs::file_size(shot), 10000u);
    std::printf("capture : %s\n", shot.c_str());
}

}  // namespace
}  // namespace tarvo
