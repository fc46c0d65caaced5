// The program's main window for real, driven through the event loop: the
// loop runs on the test's main thread with the handler and the program's
// services, as start-up wires them; a second thread plays the user (events
// through the proxy, clicks and close requests through the X server) and
// watches what the page posts and what the host pushes back.
#include "host/program_services.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/chat_state.h"
#include "base/base64.h"
#include "core/paths.h"
#include "engine/png_writer.h"
#include "app/setting_change.h"
#include "fakes/recording_desktop.h"
#include "fakes/scripted_irc_server.h"
#include "fakes/recording_tray.h"
#include "fake_site.h"
#include "host/loop_handler.h"
#include "host/page_window.h"
#include "library/library.h"
#include "platform/web_window.h"
#include "testkit/child_processes.h"
#include "testkit/host_peers.h"
#include "test_home.h"
#include "testkit/test_clip.h"
#include "x_windows.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::run_tool;
using test::XServer;

#ifndef TARVO_ARTEFACTS_DIR
#define TARVO_ARTEFACTS_DIR "artefacts"
#endif

// Hands every push on to the real window after keeping its text.
class TappedWindow final : public PageWindow {
public:
    TappedWindow(PageWindowPtr inner, std::function<void(const std::string&)> tap)
        : inner_(std::move(inner)), tap_(std::move(tap)) {}
    uint64_t id() const override { return inner_->id(); }
    void present() override { inner_->present(); }
    void set_activation_token(const std::string& token) override { inner_->set_activation_token(token); }
    void push_to_page(const std::string& json_text) override {
        tap_(json_text);
        inner_->push_to_page(json_text);
    }
    MainPageWindow* real() { return dynamic_cast<MainPageWindow*>(inner_.get()); }

private:
    PageWindowPtr inner_;
    std::function<void(const std::string&)> tap_;
};

// A short real clip (H.264 and AAC, index first) in the clips folder, made
// once per process, with its modification time set to `at`.
fs::path make_clip(const std::string& name, const std::string& pattern, int64_t at) {
    const fs::path path = test::shared_clips() / name;
    if (!fs::exists(path)) {
        const auto failed = test::make_test_clip(path, {.pattern = pattern, .tone_hz = 330, .audio_options = "-b:a 96k"});
        EXPECT_FALSE(failed) << *failed;
    }
    std::error_code ec;
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(at))),
                        ec);
    return path;
}

class ProgramWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::shared_home();
        ASSERT_TRUE(x_server_.ok()) << "Xvfb";
        TARVO_REQUIRE_PEER(test::window_toolkit_ready(), "serveur X (Xvfb)");
        TARVO_REQUIRE_PEER(!run_tool("command -v ffmpeg xdotool import").empty(), "ffmpeg, xdotool, imagemagick");

        kill_clip_ = make_clip("Skarnel 2024-06-03 21-14-00.mp4", "testsrc2=size=1280x720:rate=30", 1717442040);
        online_clip_ = make_clip("Skarnel 2024-06-02 20-05-00.mp4", "smptehdbars=size=1280x720:rate=30", 1717351500);
        plain_clip_ = make_clip("Bureau 2024-06-01 18-30-00.mp4", "mandelbrot=size=1280x720:rate=30", 1717259400);
        ASSERT_TRUE(record_clip(kill_clip_.string(), "kill", "Clip auto · 2 kills", "Skarnel").ok());
        ASSERT_TRUE(record_clip(online_clip_.string(), "hotkey", "", "Skarnel").ok());
        ASSERT_TRUE(update_entry(online_clip_.string(), [](Entry& e) {
                        e.clip_id = 42;
                        e.url = "https://orvane.example/clips/42";
                    }).ok());

        auto [engine_tx, engine_rx] = unbounded_channel<EngineCommand>();
        engine_ = std::move(engine_rx);
        auto [upload_tx, upload_rx] = unbounded_channel<UploadJob>();
        uploads_ = std::move(upload_rx);

        ctx_.proxy = loop_.proxy();
        ctx_.engine = std::move(engine_tx);
        ctx_.config = std::make_shared<SharedConfig>(default_config());
        ctx_.stream = std::make_shared<StreamState>();
        add_program_services(ctx_.services, loop_, std::move(upload_tx));
        ctx_.services.apply_setting = apply_setting;
        ctx_.services.start_tray = [](AppContext& c) { c.tray = std::make_unique<test::RecordingTray>(std::make_shared<test::TrayLog>()); };
        ctx_.services.create_window = [this, real = ctx_.services.create_window](AppContext& c) -> PageWindowPtr {
            PageWindowPtr window = real(c);
            if (!window) return nullptr;
            ++opened_;
            return std::make_unique<TappedWindow>(std::move(window), [this](const std::string& text) {
                std::lock_guard lock(mutex_);
                pushed_.push_back(json::parse(text));
            });
        };
    }

    void TearDown() override {
        ctx_.window.reset();
        // Lets the toolkit finish tearing the web view down.
        const auto end = std::chrono::steady_clock::now() + 200ms;
        while (std::chrono::steady_clock::now() < end) {
            if (!iterate_window_toolkit(false)) std::this_thread::sleep_for(2ms);
        }
    }

    // Runs the event loop on this thread while `drive` plays the user on
    // another; the loop ends when `drive` returns.
    void run(const std::function<void()>& drive) {
        std::thread driver([&] {
            drive();
            stop_ = true;
            ctx_.proxy->post(ev::RefreshState{});
        });
        loop_.run([this](LoopEvent& event, LoopControl& control) {
            if (auto* app = std::get_if<AppEvent>(&event)) {
                if (auto* posted = std::get_if<ev::PagePosted>(app)) {
                    std::lock_guard lock(mutex_);
                    posted_.push_back(json::parse(posted->text, nullptr, false));
                }
            }
            handle_loop_event(ctx_, event, control);
            {
                std::lock_guard lock(mutex_);
                window_id_ = ctx_.window ? ctx_.window->id() : 0;
                window_shown_ = ctx_.window && ctx_.window->shown;
            }
            if (stop_) control.exit_with(0);
        });
        driver.join();
    }

    // Polls `done` (called under the lock) until it holds or the time is up.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (done()) return true;
            }
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    // The first message of `list` from `from` on that `pick` accepts; `from`
    // moves past it.
    std::optional<json> next(const std::vector<json>& list, size_t& from, const std::function<bool(const json&)>& pick,
                             std::chrono::milliseconds limit = 30s) {
        std::optional<json> found;
        wait_for(
            [&] {
                for (; from < list.size(); ++from) {
                    if (pick(list[from])) {
                        found = list[from++];
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }
    std::optional<json> next_posted(const std::string& cmd, std::chrono::milliseconds limit = 30s) {
        return next(posted_, posted_from_[cmd], [&](const json& m) { return m.is_object() && m.value("cmd", "") == cmd; },
                    limit);
    }
    std::optional<json> next_pushed(const std::string& type, std::chrono::milliseconds limit = 30s) {
        return next(pushed_, pushed_from_[type], [&](const json& m) { return m.value("type", "") == type; }, limit);
    }
    // The next "state" whose clip list passes `check`.
    std::optional<json> next_state(const std::function<bool(const json& clips)>& check) {
        std::optional<json> state;
        while ((state = next_pushed("state"))) {
            if (check((*state)["clips"])) break;
        }
        return state;
    }

    // Runs `task` on the loop's thread and waits for it.
    bool on_ui(std::function<void()> task) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        struct Call {
            std::function<void()> task;
            std::shared_ptr<std::promise<void>> done;
        };
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* call = static_cast<Call*>(data);
                call->task();
                call->done->set_value();
                return G_SOURCE_REMOVE;
            },
            new Call{std::move(task), done}, [](gpointer data) { delete static_cast<Call*>(data); });
        return future.wait_for(10s) == std::future_status::ready;
    }

    // Runs a script in the open page.
    void run_in_page(const std::string& script) {
        ASSERT_TRUE(on_ui([&] {
            if (auto* tapped = dynamic_cast<TappedWindow*>(ctx_.window.get())) tapped->real()->window().web().run_script(script);
        }));
    }

    // The value of a page expression (a promise is awaited), posted back
    // through the page's own bridge.
    std::optional<json> probe(const std::string& expression) {
        const std::string tag = std::to_string(++probes_);
        run_in_page("Promise.resolve().then(() => (" + expression + ")).then("
                    "v => window.ipc.postMessage(JSON.stringify({ cmd: 'probe', tag: '" + tag + "', value: v })),"
                    "e => window.ipc.postMessage(JSON.stringify({ cmd: 'probe', tag: '" + tag + "', error: String(e) })));");
        size_t from = 0;
        // A loaded machine may hold the page's answer back for seconds; a
        // missing one is told apart from an answer without a value.
        auto answer = next(posted_, from, [&](const json& m) { return m.is_object() && m.value("tag", "") == tag; });
        if (!answer) {
            std::fprintf(stderr, "probe %s: no answer from the page to %s\n", tag.c_str(), expression.c_str());
            return std::nullopt;
        }
        if (!answer->contains("value")) return std::nullopt;
        return (*answer)["value"];
    }
    // Probes until the value passes `ok`; the last value seen.
    json probe_until(const std::string& expression, const std::function<bool(const json&)>& ok,
                     std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        json last;
        while (std::chrono::steady_clock::now() < end) {
            if (auto value = probe(expression)) {
                last = *value;
                if (ok(last)) break;
            }
            std::this_thread::sleep_for(100ms);
        }
        return last;
    }

    // The one visible window titled "Tarvo Studio", or 0.
    Window x_window(XServer& x, std::chrono::milliseconds limit = 30s) {
        std::vector<Window> found;
        const auto end = std::chrono::steady_clock::now() + limit;
        while ((found = x.windows_named("Tarvo Studio")).size() != 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        return found.size() == 1 ? found[0] : 0;
    }

    // A picture of the window among the build's test artefacts.
    void screenshot(Window w, const std::string& name) {
        const fs::path dir = TARVO_ARTEFACTS_DIR;
        fs::create_directories(dir);
        const fs::path shot = fs::absolute(dir / name);
        fs::remove(shot);
        const std::string out = run_tool("import -window " + std::to_string(w) + " '" + shot.string() + "' 2>&1");
        ASSERT_TRUE(fs::exists(shot)) << out;
        EXPECT_GT(fs::file_size(shot), 20000u);
        std::printf("capture : %s\n", shot.c_str());
    }

    static bool lists(const json& clips, const fs::path& path) {
        for (const json& c : clips)
            if (c.value("path", "") == path.string()) return true;
        return false;
    }
    static json clip_of(const json& clips, const fs::path& path) {
        for (const json& c : clips)
            if (c.value("path", "") == path.string()) return c;
        return json();
    }

    // The window toolkit starts on an X server of the test's own, so these
    // tests run beside the other window tests: no window, focus or click of
    // theirs reaches another test. It goes last, after the window.
    test::PrivateXServer x_server_;
    test::RecordingNotifier notifier_;
    test::RecordingBrowser browser_;
    EventLoop loop_;
    AppContext ctx_;
    Receiver<EngineCommand> engine_;
    Receiver<UploadJob> uploads_;
    fs::path kill_clip_, online_clip_, plain_clip_;

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<json> posted_;  // what the page posted
    std::vector<json> pushed_;  // what the host pushed into the page
    std::map<std::string, size_t> posted_from_, pushed_from_;
    uint64_t window_id_ = 0;    // the loop's window slot: 0 while empty
    bool window_shown_ = false;
    std::atomic<int> opened_{0};
    int probes_ = 0;
};

// The WebKit web processes among this process's children.
std::vector<pid_t> web_processes() { return test::children_named(getpid(), "WebKitWebProces"); }

TEST_F(ProgramWindowTest, ShowOpensThePageThatTalksToTheLoopAndCloseEndsItsProcesses) {
    run([&] {
        ctx_.proxy->post(ev::Show{});
        const auto ready = next_posted("ready");
        ASSERT_TRUE(ready) << "la page n'a pas envoyé ready";

        XServer x;
        ASSERT_TRUE(x);
        const Window first = x_window(x);
        ASSERT_NE(first, 0u);
        EXPECT_EQ(x.size(first), std::make_pair(1180, 760));

        // "ready" brings a state that lists the clips of the folder, and the
        // page draws one card per listed clip.
        const auto state = next_state([&](const json& clips) { return lists(clips, kill_clip_); });
        ASSERT_TRUE(state);
        const json& clips = (*state)["clips"];
        EXPECT_TRUE(lists(clips, online_clip_) && lists(clips, plain_clip_)) << clips.dump();
        EXPECT_EQ(clip_of(clips, kill_clip_)["title"], "Clip auto · 2 kills");
        EXPECT_EQ(clip_of(clips, online_clip_)["url"], "https://orvane.example/clips/42");
        const json cards = probe_until("document.querySelectorAll('#list .card').length",
                                       [&](const json& v) { return v == clips.size(); });
        EXPECT_EQ(cards, clips.size());

        // Show while open brings the same page forward: no second window, no reload.
        ctx_.proxy->post(ev::Show{});
        EXPECT_FALSE(next_posted("ready", 1500ms));
        EXPECT_EQ(opened_, 1);

        // Commands posted by the page take effect through the loop.
        run_in_page("window.ipc.postMessage(JSON.stringify({ cmd: 'upload', path: " + json(kill_clip_.string()).dump() +
                    " }));");
        UploadJob job;
        ASSERT_EQ(uploads_.recv_timeout(20s, job), RecvStatus::Ok);
        EXPECT_EQ(job.path, kill_clip_.string());
        EXPECT_EQ(job.trigger, "kill");
        EXPECT_TRUE(job.kills.empty());
        EXPECT_TRUE(next_state([&](const json& c) { return clip_of(c, kill_clip_).value("uploading", false); }));

        run_in_page("window.ipc.postMessage(JSON.stringify({ cmd: 'unpublish', path: " + json(plain_clip_.string()).dump() +
                    " }));");
        const auto toast = next_pushed("toast");
        ASSERT_TRUE(toast);
        EXPECT_EQ(*toast, (json{{"type", "toast"}, {"text", "Clip retiré de ta fiche."}, {"ok", true}}));
        EXPECT_EQ(probe_until("document.getElementById('toast').textContent",
                              [](const json& v) { return v == "Clip retiré de ta fiche."; }),
                  "Clip retiré de ta fiche.");

        // Deleting through the page's own controls: select the card, then
        // "Supprimer du PC" and confirm in the page's own sheet.
        const std::string path = json(plain_clip_.string()).dump();
        run_in_page("[...document.querySelectorAll('#list .card')].find(c => c.dataset.path === " +
                    path + ").click();"
                    "document.querySelector('#dActions [data-act=delete]').click();"
                    "document.getElementById('confirmYes').click();");
        ASSERT_TRUE(next_state([&](const json& c) { return !lists(c, plain_clip_); }));
        EXPECT_FALSE(fs::exists(plain_clip_));
        EXPECT_TRUE(fs::exists(kill_clip_));
        EXPECT_EQ(probe_until("[...document.querySelectorAll('#list .card')].some(c => c.dataset.path === " + path + ")",
                              [](const json& v) { return v == false; }),
                  false);

        // Minimised and restored: the page hears of each change once.
        x.unmap(first);
        const auto hidden = next_pushed("shown");
        ASSERT_TRUE(hidden);
        EXPECT_EQ(*hidden, (json{{"type", "shown"}, {"on", false}}));
        // Show restores the minimised window.
        ctx_.proxy->post(ev::Show{});
        const auto back = next_pushed("shown");
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, (json{{"type", "shown"}, {"on", true}}));
        EXPECT_EQ(x_window(x), first);
        EXPECT_FALSE(next_pushed("shown", 500ms));

        // Closing drops the window with its web view: the window leaves the
        // screen, the loop's slot empties and the page's processes end.
        uint64_t first_id = 0;
        ASSERT_TRUE(wait_for([&] { return (first_id = window_id_) != 0; }));
        // The page's processes: its web process and the network process.
        const std::vector<pid_t> page_processes = test::children_named(getpid(), "WebKit");
        ASSERT_FALSE(web_processes().empty()) << "no web process";
        run_in_page("window.__kept = 'oui';");
        x.request_close(first);
        EXPECT_TRUE(test::wait_until([&] { return x.windows_named("Tarvo Studio").empty(); }, 10s));
        EXPECT_TRUE(wait_for([&] { return window_id_ == 0; }));
        std::vector<pid_t> left;
        EXPECT_TRUE(test::wait_until([&] { return (left = test::still_running(getpid(), "WebKit", page_processes)).empty(); }, 20s))
            << left.size() << " web processes still run after the close";
        // Nothing reaches a closed window's page, and nothing is kept for the next.
        ctx_.proxy->post(ev::Toast{"pendant la fermeture", true});
        EXPECT_FALSE(next_pushed("toast", 500ms));

        // Show makes a new window whose fresh page says "ready" and gets its state.
        ctx_.proxy->post(ev::Show{});
        ASSERT_TRUE(next_posted("ready")) << "the new page did not say ready";
        const Window second = x_window(x);
        ASSERT_NE(second, 0u);
        EXPECT_EQ(opened_, 2);
        EXPECT_TRUE(next_state([&](const json& c) { return lists(c, kill_clip_) && !lists(c, plain_clip_); }));
        EXPECT_EQ(probe_until("document.querySelectorAll('#list .card').length", [](const json& v) { return v == 2; }), 2);
        EXPECT_EQ(probe("window.__kept === undefined"), json(true)) << "the old page came back";
        uint64_t second_id = 0;
        ASSERT_TRUE(wait_for([&] { return (second_id = window_id_) != 0; }));
        EXPECT_NE(second_id, first_id);
        // A late report of the closed window leaves the new one alone.
        loop_.post(loop_ev::WindowCloseRequested{first_id});
        ctx_.proxy->post(ev::RefreshState{});
        EXPECT_TRUE(next_state([](const json&) { return true; }));
        EXPECT_TRUE(wait_for([&] { return window_id_ == second_id && window_shown_; }));
        EXPECT_EQ(x_window(x), second);
        std::this_thread::sleep_for(500ms);  // the cards reach the screen
        screenshot(second, "program_window_reopened.png");
    });
    EXPECT_TRUE(notifier_.texts().empty());
}

// The clip that the list selects by itself (the newest) is not playing;
// pressing play on it, as the user does after a while, plays it, and so do
// pause and play again. The clip is long and large enough that the player
// stops reading it after its start, and the user waits longer than the clip
// listener lets a connection sit without reading.
TEST_F(ProgramWindowTest, PlayPausePlayOnTheClipSelectedAtOpening) {
    const fs::path big = test::shared_clips() / "Skarnel 2024-06-05 22-00-00.mp4";
    ASSERT_FALSE(test::make_test_clip(big, {.pattern = "testsrc2=size=1280x720:rate=30",
                                             .seconds = "8",
                                             .tone_hz = 440,
                                             .video_options = "-preset ultrafast -b:v 8M -maxrate 8M -bufsize 4M",
                                             .audio_options = ""}));
    std::error_code ec;
    fs::last_write_time(big, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1717624800))), ec);
    ASSERT_TRUE(record_clip(big.string(), "hotkey", "", "Skarnel").ok());
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code e;
            fs::remove(path, e);
        }
    } remove{big};

    run([&] {
        ctx_.proxy->post(ev::Show{});
        ASSERT_TRUE(next_posted("ready"));
        ASSERT_TRUE(next_state([&](const json& clips) { return !clips.empty() && clips[0].value("path", "") == big.string(); }));
        const std::string player = "document.querySelector('#player video')";
        EXPECT_EQ(probe_until("(v => !!v && v.readyState >= 1 && v.paused)(" + player + ")",
                              [](const json& v) { return v == true; }, 60s),
                  true)
            << "le clip choisi d'office ne s'est pas préparé";
        // The user looks at the list a while before pressing play: longer
        // than the clip listener waits on a connection that is not read.
        std::this_thread::sleep_for(11s);

        auto time_passes = [&](double from) {
            const json t = probe_until("(v => v.paused ? -1 : v.currentTime)(" + player + ")",
                                       [&](const json& v) { return v.is_number() && v.get<double>() > from + 0.5; }, 60s);
            return t.is_number() && t.get<double>() > from + 0.5;
        };
        run_in_page(player + ".play();");
        EXPECT_TRUE(time_passes(0.0)) << "lecture bloquée à 0:00";
        run_in_page(player + ".pause();");
        const json paused_at = probe_until("(v => v.paused ? v.currentTime : -1)(" + player + ")",
                                           [](const json& v) { return v.is_number() && v.get<double>() >= 0; });
        ASSERT_TRUE(paused_at.is_number()) << paused_at.dump();
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(probe(player + ".currentTime"), paused_at) << "the pause holds";
        run_in_page(player + ".play();");
        EXPECT_TRUE(time_passes(paused_at.get<double>())) << "reprise bloquée";
        run_in_page(player + ".pause();");
    });
}

// The interface is French whatever the system's locale: under LANG=C the
// page's dates, its default locale and its date and time fields are French.
TEST_F(ProgramWindowTest, DatesAreFrenchUnderTheCLocale) {
    test::ScopedEnv lang("LANG", "C");
    test::ScopedEnv all("LC_ALL", "C");
    test::ScopedEnv language("LANGUAGE", std::nullopt);
    test::ScopedEnv tz("TZ", "UTC");
    run([&] {
        ctx_.proxy->post(ev::Show{});
        ASSERT_TRUE(next_posted("ready"));
        ASSERT_TRUE(next_state([&](const json& clips) { return lists(clips, kill_clip_); }));
        EXPECT_EQ(probe("navigator.language"), json("fr-FR"));
        EXPECT_EQ(probe("new Intl.DateTimeFormat().resolvedOptions().locale"), json("fr-FR"));
        EXPECT_EQ(probe("new Date(Date.UTC(2024, 4, 9, 21, 5)).toLocaleString(undefined, { timeZone: 'UTC' })"),
                  json("09/05/2024 21:05:00"));
        // The card of the clip saved on 3 June 2024 at 19:14 (UTC).
        const std::string card = "[...document.querySelectorAll('#list .card')].find(c => c.dataset.path === " +
                                 json(kill_clip_.string()).dump() + ").querySelector('.cline').textContent";
        const json line = probe_until(card, [](const json& v) { return v.is_string(); });
        EXPECT_NE(line.get<std::string>().find("03/06 19:14"), std::string::npos) << line;

        // The slot form's date and time fields, as the user sees them.
        run_in_page(
            "window.tarvo.receive({ type: 'state', account: { linked: true, name: 'Kiro' }, clips: [], settings: {}, "
            "status: { ok: true, text: 'Prêt' }, stream: {} });"
            "document.querySelector('[data-tab=plan]').click();"
            "window.tarvo.receive({ type: 'schedule', data: { offset: 0, today: '2024-05-08', items: [], can_stream: true, "
            "days: ['', '2024-05-06', '2024-05-07', '2024-05-08', '2024-05-09', '2024-05-10', '2024-05-11', '2024-05-12'] } });"
            "document.getElementById('pAdd').click();");
        EXPECT_EQ(probe_until("!document.getElementById('mSlot').hidden && document.getElementById('slDate').value",
                              [](const json& v) { return v == "2024-05-08"; }),
                  "2024-05-08");
        XServer x;
        const Window w = x_window(x);
        ASSERT_NE(w, 0u);
        std::this_thread::sleep_for(500ms);  // the form reaches the screen
        screenshot(w, "program_slot_form_lang_c.png");
    });
}

// The web view's process killed from outside, again and again: the window
// never stays blank for good. Each time the page loads again in a new process
// and asks for its state, later and later, the title saying meanwhile that
// the page is being loaded again.
TEST_F(ProgramWindowTest, APageWhoseProcessIsKilledOverAndOverLoadsAgain) {
    run([&] {
        ctx_.proxy->post(ev::Show{});
        ASSERT_TRUE(next_posted("ready"));
        ASSERT_TRUE(next_state([&](const json& clips) { return lists(clips, kill_clip_); }));
        EXPECT_EQ(probe_until("document.querySelectorAll('#list .card').length", [](const json& v) { return v == 3; }), 3);
        XServer x;
        const Window w = x_window(x);
        ASSERT_NE(w, 0u);

        for (int round = 1; round <= 6; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            run_in_page("window.__before = 1;");
            EXPECT_EQ(probe("window.__before"), json(1));
            const std::vector<pid_t> killed = web_processes();
            ASSERT_FALSE(killed.empty()) << "pas de processus WebKitWebProcess";
            for (pid_t pid : killed) ::kill(pid, SIGKILL);

            // From the third loss on the page waits seconds before it loads again:
            // the title says why the window is empty.
            if (round >= 3) {
                const auto end = std::chrono::steady_clock::now() + 10s;
                while (x.title(w) != kMainWindowReloadingTitle && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(20ms);
                EXPECT_EQ(x.title(w), kMainWindowReloadingTitle);
            }

            // A new page: it says "ready", gets its state and draws its cards.
            ASSERT_TRUE(next_posted("ready", 60s)) << "la page n'est pas revenue";
            EXPECT_TRUE(next_state([&](const json& clips) { return lists(clips, kill_clip_); }));
            EXPECT_EQ(probe_until("document.querySelectorAll('#list .card').length", [](const json& v) { return v == 3; }),
                      3);
            EXPECT_EQ(probe("window.__before === undefined"), json(true));
            for (pid_t pid : web_processes())
                EXPECT_EQ(std::count(killed.begin(), killed.end(), pid), 0) << "the page runs in a new process";
            EXPECT_EQ(x_window(x), w) << "the title is the window's own again";
        }
        std::this_thread::sleep_for(500ms);  // the cards reach the screen
        screenshot(w, "program_page_reloaded.png");
        const std::string log = test::read_file(data_dir() / "tarvostudio.log");
        EXPECT_NE(log.find("Mes clips : page rechargée (son processus s'est arrêté)"), std::string::npos) << log;
        EXPECT_NE(log.find("Mes clips : page rechargée dans 16 s (son processus s'est arrêté)"), std::string::npos) << log;
    });
}

TEST_F(ProgramWindowTest, ChatListAndChatLinesThroughThePage) {
    test::FakeSite site;
    TARVO_REQUIRE_PEER(site.running(), "fake site on 127.0.0.1");
    test::ScopedEnv api("TARVO_STUDIO_API", site.api_base());
    {
        std::lock_guard lock(ctx_.config->mutex());
        ctx_.config->locked().token = "tok-chat";
    }
    chat_reset_for_tests();
    chat_assign_channel_plain("moi");
    ChatMessage line;
    line.login = "zoe";
    line.name = "Zoé";
    line.text = "<img src=x onerror=\"window.__pwned=1\">";
    line.color = chat_name_color(std::string("#1E90FF"), "zoe");
    chat_push(line);
    const uint64_t seq = chat_recent(1)[0].id;
    site.script("POST /stream/chat", {test::FakeReply::json({{"ok", true}}),
                                      test::FakeReply::json({{"message", "Chat Twitch indisponible."}}, 500)});

    run([&] {
        ctx_.proxy->post(ev::Show{});
        ASSERT_TRUE(next_posted("ready"));
        // The page's own fetch of the chat list over the program's scheme.
        const json doc = probe_until("fetch('chat?t=' + Date.now()).then(r => r.json())",
                                     [](const json& v) { return v.is_object(); });
        EXPECT_EQ(doc, (json{{"channel", "moi"},
                             {"connected", false},
                             {"msgs",
                              {{{"color", "#1e90ff"}, {"mention", false}, {"name", "Zoé"}, {"seq", seq}, {"src", "own"},
                                {"system", false}, {"text", line.text}}}}}));

        // Lines typed in the page reach the site trimmed, with their target mapped, in order.
        run_in_page("window.ipc.postMessage(JSON.stringify({ cmd: 'chat_send', text: '  salut  ', to: 'ig' }));"
                    "window.ipc.postMessage(JSON.stringify({ cmd: 'chat_send', text: ' \\n ', to: 'yt' }));"
                    "window.ipc.postMessage(JSON.stringify({ cmd: 'chat_send', text: 'deux', to: 'yt' }));");
        ASSERT_TRUE(site.wait_for("POST /stream/chat", 2));
        auto sent = site.requests("POST /stream/chat");
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].body, R"({"message":"salut","to":"own"})");
        EXPECT_EQ(sent[1].body, R"({"message":"deux","to":"yt"})");
        EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-chat");
        // The site's refusal of the second line comes back as an error toast.
        const auto toast = next_pushed("toast");
        ASSERT_TRUE(toast);
        EXPECT_EQ(*toast, (json{{"type", "toast"}, {"text", "Chat Twitch indisponible."}, {"ok", false}}));
        EXPECT_EQ(probe_until("document.getElementById('toast').textContent",
                              [](const json& v) { return v == "Chat Twitch indisponible."; }),
                  "Chat Twitch indisponible.");
        EXPECT_EQ(probe("window.__pwned === undefined"), json(true));
    });
    chat_reset_for_tests();
}

// The studio's chat panel in the real window while the chat client reads a
// scripted Twitch server: the state text, then the green dot with the
// channel, and the lines in order with their display names, "/me" lines and
// the server's system lines.
TEST_F(ProgramWindowTest, StudioChatPanelShowsWhatTheChatClientReads) {
    test::ScriptedIrcServer irc;
    ASSERT_GT(irc.port(), 0);
    test::ScopedEnv server("TARVO_STUDIO_CHAT", irc.address());
    chat_set_channel("");
    ASSERT_TRUE(test::wait_until([] { return !chat_client_state::thread_started(); }, 10s));
    chat_reset_for_tests();

    run([&] {
        ctx_.proxy->post(ev::Show{});
        ASSERT_TRUE(next_posted("ready"));
        XServer x;
        const Window w = x_window(x);
        ASSERT_NE(w, 0u);
        // A real click on the studio tab.
        const json tab = probe_until(
            "(r => [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)])"
            "(document.querySelector('.tabs [data-tab=studio]').getBoundingClientRect())",
            [](const json& v) { return v.is_array() && v.size() == 2; });
        ASSERT_TRUE(tab.is_array() && tab.size() == 2) << tab.dump();
        run_tool("xdotool mousemove --window " + std::to_string(w) + " " + std::to_string(tab[0].get<int>()) + " " +
                 std::to_string(tab[1].get<int>()) + " click 1 2>&1");
        ASSERT_TRUE(next_posted("scene_get"));

        const std::string head = "document.getElementById('chState').textContent";
        const std::string list = "document.getElementById('chList').textContent";
        EXPECT_EQ(probe_until(head, [](const json& v) { return v == "Compte Twitch non connecté"; }),
                  "Compte Twitch non connecté");
        EXPECT_EQ(probe_until(list, [](const json& v) { return v != ""; }),
                  "Connecte ton compte Twitch dans Réglages → Stream Twitch pour lire et écrire dans ton chat.");

        // A channel known, the server not answering yet.
        chat_set_channel("moi");
        auto peer = irc.accept();
        ASSERT_TRUE(peer);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(peer->line()) << "login line " << i;
        EXPECT_EQ(probe_until(head, [](const json& v) { return v == "Connexion au chat…"; }), "Connexion au chat…");

        peer->send(":tmi.twitch.tv 001 justinfan1 :Welcome, GLHF!\r\n"
                   ":justinfan1!justinfan1@justinfan1.tmi.twitch.tv JOIN #moi\r\n"
                   "@emote-only=0;room-id=1 :tmi.twitch.tv ROOMSTATE #moi\r\n"
                   "@display-name=Zoé;color=#1E90FF;id=m-1 :zoe!zoe@zoe.tmi.twitch.tv PRIVMSG #moi :salut @moi\r\n"
                   "@display-name=BoB_42;color=;id=m-2 :bob_42!b@b PRIVMSG #moi :\x01" "ACTION danse\x01\r\n"
                   "@msg-id=sub;display-name=Ami;system-msg=Ami\\ss'est\\sabonné. :ami!a@a USERNOTICE #moi :merci\r\n"
                   "@display-name=Lou;color=#00FF00;id=m-3 :lou!l@l PRIVMSG #moi :<b>gras</b>\r\n");
        // Each line as the panel draws it: its class, the name and its colour, the whole text.
        const std::string lines =
            "[...document.querySelectorAll('#chList .msg')].map(e => [e.className,"
            " e.querySelector('b') ? e.querySelector('b').textContent : '',"
            " e.querySelector('b') ? e.querySelector('b').style.color : '', e.textContent])";
        const json drawn = probe_until(lines, [](const json& v) { return v.is_array() && v.size() == 4; });
        EXPECT_EQ(drawn, (json{{"msg mention", "Zoé", "rgb(30, 144, 255)", "Zoé salut @moi"},
                               {"msg", "BoB_42", drawn[1][2], "BoB_42 danse"},
                               {"msg sys", "", "", "Ami s'est abonné. « merci »"},
                               {"msg", "Lou", "rgb(0, 255, 0)", "Lou <b>gras</b>"}}))
            << drawn.dump();
        EXPECT_NE(drawn[1][2], "") << "a name without a colour of its own gets one";
        EXPECT_EQ(probe_until(head, [](const json& v) { return v == "#moi"; }), "#moi");
        EXPECT_EQ(probe("document.querySelectorAll('#chState .gdot').length"), json(1));
        std::this_thread::sleep_for(500ms);  // the lines reach the screen
        screenshot(w, "program_studio_chat.png");

        peer->close();
    });
    chat_set_channel("");
    EXPECT_TRUE(test::wait_until([] { return !chat_client_state::thread_started(); }, 10s));
    chat_reset_for_tests();
}

TEST_F(ProgramWindowTest, ScreenshotsOfTheClipsScreenAndTheSettingsWhoseSwitchesWork) {
    run([&] {
        ctx_.proxy->post(ev::Show{});
        ASSERT_TRUE(next_posted("ready"));
        ASSERT_TRUE(next_state([&](const json& clips) { return lists(clips, kill_clip_); }));
        XServer x;
        const Window w = x_window(x);
        ASSERT_NE(w, 0u);

        // Every card's thumbnail has loaded from the clip listener.
        const json durations = probe_until(
            "[...document.querySelectorAll('#list .card .dur')].map(d => d.hidden ? '' : d.textContent)",
            [](const json& v) {
                if (!v.is_array() || v.empty()) return false;
                for (const json& d : v)
                    if (d == "") return false;
                return true;
            },
            60s);
        ASSERT_TRUE(durations.is_array() && !durations.empty());
        for (const json& d : durations) EXPECT_TRUE(d == "0:02" || d == "0:01") << d;
        // Every card shows the picture that the listener decoded.
        const json pictures = probe_until(
            "[...document.querySelectorAll('#list .card .thumb img')].map(i => !i.hidden && i.complete ? i.naturalWidth : 0)",
            [](const json& v) {
                if (!v.is_array() || v.empty()) return false;
                for (const json& w : v)
                    if (w == 0) return false;
                return true;
            },
            60s);
        ASSERT_TRUE(pictures.is_array() && !pictures.empty()) << pictures.dump();
        for (const json& w : pictures) EXPECT_EQ(w, 320) << pictures.dump();
        std::this_thread::sleep_for(1s);  // the pictures reach the screen
        screenshot(w, "program_clips.png");

        // A real click on "Réglages" opens the settings.
        const json at = probe_until(
            "(r => [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)])"
            "(document.getElementById('settingsBtn').getBoundingClientRect())",
            [](const json& v) { return v.is_array() && v.size() == 2; });
        ASSERT_TRUE(at.is_array() && at.size() == 2) << at.dump();
        run_tool("xdotool mousemove --window " + std::to_string(w) + " " + std::to_string(at[0].get<int>()) + " " +
                 std::to_string(at[1].get<int>()) + " click 1 2>&1");
        EXPECT_EQ(probe_until("!document.getElementById('mSettings').hidden", [](const json& v) { return v == true; }), true);
        std::this_thread::sleep_for(500ms);
        screenshot(w, "program_settings.png");

        // A real click on the microphone switch changes the setting through
        // the loop, and the page redraws from the state that follows.
        const json mic = probe_until(
            "(r => [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)])"
            "(document.querySelector('#mSettings input[data-key=mic]').nextElementSibling.getBoundingClientRect())",
            [](const json& v) { return v.is_array() && v.size() == 2; });
        ASSERT_TRUE(mic.is_array() && mic.size() == 2) << mic.dump();
        ASSERT_TRUE(ctx_.config->snapshot().mic);
        run_tool("xdotool mousemove --window " + std::to_string(w) + " " + std::to_string(mic[0].get<int>()) + " " +
                 std::to_string(mic[1].get<int>()) + " click 1 2>&1");
        const auto set = next_posted("set");
        ASSERT_TRUE(set);
        EXPECT_EQ(*set, (json{{"cmd", "set"}, {"key", "mic"}, {"value", false}}));
        std::optional<json> state;
        while ((state = next_pushed("state")) && (*state)["settings"]["mic"] != false) {
        }
        ASSERT_TRUE(state) << "pas de state avec le micro coupé";
        EXPECT_FALSE(ctx_.config->snapshot().mic);
        EXPECT_EQ(probe_until("document.querySelector('#mSettings input[data-key=mic]').checked",
                              [](const json& v) { return v == false; }),
                  false);
    });
}

TEST_F(ProgramWindowTest, StudioCommandsFromThePageReachTheSceneAndTheLayers) {
    const fs::path overlays = data_dir() / "overlays";
    run([&] {
        ctx_.proxy->post(ev::Show{});
        ASSERT_TRUE(next_posted("ready"));
        auto post = [&](const json& command) { run_in_page("window.ipc.postMessage(" + json(command.dump()).dump() + ");"); };

        // The scene goes through the page's bridge and comes back sanitised.
        post({{"cmd", "scene_set"}, {"scene", {{"scene", "desk"}, {"theme", "sobre"}, {"title", std::string(50, 'T')}}}});
        post({{"cmd", "scene_set"}, {"scene", {{"scene", "pause"}, {"soon_until", 1.5}}}});  // ignored whole
        post({{"cmd", "scene_get"}});
        const auto scene = next_pushed("scene");
        ASSERT_TRUE(scene);
        const json& value = (*scene)["scene"];
        EXPECT_EQ(value.size(), 16u);
        EXPECT_EQ(value["scene"], "desk");
        EXPECT_EQ(value["theme"], "sobre");
        EXPECT_EQ(value["title"], std::string(40, 'T'));
        EXPECT_TRUE(fs::exists(data_dir() / "scene.json"));

        // A real PNG as the page's file reader gives it.
        std::vector<uint8_t> rgb(4 * 3 * 3, 200);
        const auto png = encode_png(4, 3, rgb);
        const std::string url = "data:image/png;base64," + base64_encode(std::string(png.begin(), png.end()));
        post({{"cmd", "studio_add"}, {"name", "Mon Logo été!.PNG"}, {"data", url}});
        const auto added = next_pushed("studio");
        ASSERT_TRUE(added);
        ASSERT_EQ((*added)["layers"].size(), 1u) << added->dump();
        json layer = (*added)["layers"][0];
        EXPECT_EQ(layer["file"], "MonLogoété.png");
        EXPECT_EQ(layer["x"], 0.02);
        std::ifstream in(overlays / "MonLogoété.png", std::ios::binary);
        const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(stored, std::string(png.begin(), png.end()));

        post({{"cmd", "studio_add"}, {"name", "notes.txt"}, {"data", url}});
        const auto refused = next_pushed("toast");
        ASSERT_TRUE(refused);
        EXPECT_EQ(*refused, (json{{"type", "toast"}, {"text", "Choisis une image PNG, JPG, WEBP ou GIF."}, {"ok", false}}));

        // The page moves the layer; the next "studio_get" shows it moved.
        layer["x"] = 0.5;
        layer["y"] = 0.25;
        post({{"cmd", "studio_set"}, {"layers", json::array({layer})}});
        post({{"cmd", "studio_get"}});
        const auto moved = next_pushed("studio");
        ASSERT_TRUE(moved);
        ASSERT_EQ((*moved)["layers"].size(), 1u);
        EXPECT_EQ((*moved)["layers"][0]["x"], 0.5);
        EXPECT_EQ((*moved)["layers"][0]["y"], 0.25);

        // Removing it on the page deletes its image.
        post({{"cmd", "studio_set"}, {"layers", json::array()}});
        post({{"cmd", "studio_get"}});
        const auto emptied = next_pushed("studio");
        ASSERT_TRUE(emptied);
        EXPECT_TRUE((*emptied)["layers"].empty());
        EXPECT_FALSE(fs::exists(overlays / "MonLogoété.png"));
    });
}

}  // namespace
}  // namespace tarvo
