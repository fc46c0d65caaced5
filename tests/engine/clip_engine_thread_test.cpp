// The engine thread as start-up runs it, on the virtual X screen and the test
// sound server: it finds the test game's window, records it, saves a clip on
// the hot key, notices the game closing and ends with its command channel.
#include "engine/clip_engine_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include "testkit/child_process.h"
#include "core/paths.h"
#include "engine/clip_cut.h"
#include "engine/h264_encoder.h"
#include "fakes/recording_proxy.h"
#include "testkit/media_probe.h"
#include "testkit/run_tool.h"
#include "studio/preview_slot.h"
#include "testkit/testkit.h"
#include "third_party_clients.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

bool display_present() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

// The test game: the small X client under a name of its own, so that the
// window tests, which run theirs on the same display at the same time, and
// these tests never take each other's windows for their game.
constexpr const char* kGameProcess = "tarvo-engine-game";

// The OBS engine that start-up hands over, reduced to what shows it ran on
// the engine thread with the engine's own inputs.
void obs_stand_in(SharedConfig&, Receiver<EngineCommand>& commands, RecordingFlag recording, EventProxy& proxy) {
    recording->store(false);
    (void)proxy.post(ev::Engine{engine_ev::Status{"OBS : à la place", false}});
    while (auto command = commands.recv()) {
        if (std::holds_alternative<engine_cmd::SaveClip>(*command))
            (void)proxy.post(ev::Engine{engine_ev::ClipFailed{"OBS : clip"}});
    }
}

// The least costly recording, so that the tests run on a loaded machine:
// 24 frames a second of at most 480 lines, 10-second clips.
void cheap_recording(Config& c) {
    c.game_process = kGameProcess;
    c.perf = "max";
    c.fps = 24;
    c.bitrate_kbps = 2'000;
    c.max_height = 480;
    c.clip_seconds = 10;
}

// The page polling the preview, as it does while the studio shows.
class PagePreview {
public:
    PagePreview() : poller_([this] {
        while (open_) {
            preview_slot().request();
            std::this_thread::sleep_for(200ms);
        }
    }) {}
    ~PagePreview() { close(); }
    void close() {
        open_ = false;
        if (poller_.joinable()) poller_.join();
    }

private:
    std::atomic<bool> open_{true};
    std::thread poller_;
};

class ClipEngineThreadTest : public test::TempHomeTest {
protected:
    ~ClipEngineThreadTest() override { stop_engine(); }

    void stop_engine() {
        commands.reset();
        if (engine.joinable()) engine.join();
    }

    // Ends the engine when a test's scope ends, before the X server that the
    // test made for it goes (Xlib ends the process when its server vanishes).
    struct EngineStopper {
        ClipEngineThreadTest* test;
        ~EngineStopper() { test->stop_engine(); }
    };

    // The clips folder is resolved once per process: under this test's home
    // only when no earlier test of the process resolved it (ctest runs each
    // test in a process of its own).
    bool clips_folder_is_ours() const {
        const auto folder = clips_folder();
        const auto base = home();
        return std::mismatch(base.begin(), base.end(), folder.begin(), folder.end()).first == base.end();
    }

    void start_engine(const std::function<void(Config&)>& change) {
        {
            std::lock_guard lock(config->mutex());
            change(config->locked());
        }
        auto [sender, receiver] = unbounded_channel<EngineCommand>();
        commands.emplace(std::move(sender));
        engine = std::thread([this, receiver = std::move(receiver)]() mutable {
            clip_engine_thread(config, recording, std::move(receiver), proxy, obs_stand_in);
            ended = true;
        });
    }

    std::vector<EngineEvent> engine_events() const {
        std::vector<EngineEvent> out;
        for (auto& e : proxy->of<ev::Engine>()) out.push_back(e.event);
        return out;
    }

    // The first engine event of kind T that satisfies `match`, waiting for it.
    template <class T>
    std::optional<T> wait_for(const std::function<bool(const T&)>& match, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            for (const auto& e : engine_events()) {
                if (auto* v = std::get_if<T>(&e); v && match(*v)) return *v;
            }
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    std::string statuses() const {
        std::string out;
        for (const auto& e : engine_events()) {
            if (auto* s = std::get_if<engine_ev::Status>(&e)) out += "\n  " + s->text;
        }
        return out;
    }

    template <class T>
    std::vector<T> events_of() const {
        std::vector<T> out;
        for (const auto& e : engine_events()) {
            if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
        }
        return out;
    }

    // Presses the clip hot key, again a second later while the engine answers
    // that it has too few pictures yet (a loaded machine encodes slowly).
    std::optional<engine_ev::ClipSaved> save_hotkey_clip() {
        for (int attempt = 0; attempt < 15; ++attempt) {
            const size_t failures = events_of<engine_ev::ClipFailed>().size();
            if (!commands->send(engine_cmd::SaveClip{"hotkey", {}})) return std::nullopt;
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (events_of<engine_ev::ClipSaved>().empty() && events_of<engine_ev::ClipFailed>().size() == failures &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(50ms);
            }
            if (auto saved = events_of<engine_ev::ClipSaved>(); !saved.empty()) return saved.front();
            auto failed = events_of<engine_ev::ClipFailed>();
            if (failed.size() == failures) return std::nullopt;
            if (failed.back().text != kTooFewPictures && failed.back().text != kNoPicturesYet) {
                ADD_FAILURE() << "clip failed: " << failed.back().text;
                return std::nullopt;
            }
            std::this_thread::sleep_for(1s);
        }
        return std::nullopt;
    }

    std::optional<engine_ev::Status> wait_for_status(const std::string& text, std::chrono::milliseconds limit) const {
        return wait_for<engine_ev::Status>([&](const engine_ev::Status& s) { return s.text == text; }, limit);
    }

    // Closes the command channel and waits for the thread to end.
    bool close_and_wait() {
        commands.reset();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        return ended;
    }

    // A copy of the X client named like the configured game.
    std::filesystem::path game_program() const {
        const auto program = tmp_.path() / "bin" / kGameProcess;
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::copy_file(TARVO_SKARNEL_TEST_CLIENT, program);
        return program;
    }

    std::string log_text() const { return test::read_file(data() / "tarvostudio.log"); }

    SharedConfigPtr config = std::make_shared<SharedConfig>(default_config());
    RecordingFlag recording = make_recording_flag();
    std::shared_ptr<test::RecordingProxy> proxy = std::make_shared<test::RecordingProxy>();
    std::optional<Sender<EngineCommand>> commands;
    std::atomic<bool> ended{false};
    std::thread engine;
};

TEST_F(ClipEngineThreadTest, RecordsTheGameClipsOnTheHotKeyAndStopsWhenTheGameCloses) {
    TARVO_REQUIRE_PEER(display_present(), "serveur X (DISPLAY)");
    TARVO_REQUIRE_PEER(test::run_tool("pactl info >/dev/null 2>&1").exit_code == 0, "PulseAudio");
    TARVO_REQUIRE_PEER(test::tool_available("ffprobe"), "ffprobe");
    test::ScopedEnv software{"TARVO_STUDIO_SOFTWARE_ENCODER", "1"};
    if (!clips_folder_is_ours()) GTEST_SKIP() << "clips folder resolved by an earlier test of this process";

    // A window size that no capture of the whole screen gives.
    auto game = std::make_unique<test::ChildProcess>(game_program().string(),
                                                     std::vector<std::string>{kGameProcess, "640x360,title=Skarnel"});
    ASSERT_TRUE(game->started());
    ASSERT_EQ(game->read_line().rfind("ready", 0), 0u);

    start_engine([](Config& c) {
        cheap_recording(c);
        c.hotkey = "F10";
    });

    auto started = wait_for_status("Enregistre Skarnel (F10 = clip)", 20s);
    ASSERT_TRUE(started) << "statuses: " << statuses();
    EXPECT_TRUE(started->recording);
    EXPECT_TRUE(recording->load());
    EXPECT_TRUE(wait_for<engine_ev::Game>([](const engine_ev::Game& g) { return g.name == "Skarnel"; }, 1s));
    const std::string log = log_text();
    EXPECT_NE(log.find("Moteur intégré, encodeurs : "), std::string::npos) << log;
    EXPECT_NE(log.find("x264 (logiciel)"), std::string::npos) << log;
    EXPECT_NE(log.find("Encodeur : "), std::string::npos) << log;

    std::this_thread::sleep_for(3s);
    auto saved = save_hotkey_clip();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->game, "Skarnel");
    EXPECT_EQ(saved->trigger, "hotkey");
    EXPECT_TRUE(saved->kills.empty());
    const std::filesystem::path clip = saved->path;
    EXPECT_EQ(clip.parent_path(), clips_folder());
    EXPECT_TRUE(std::regex_match(clip.filename().string(),
                                 std::regex(R"(Skarnel \d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2}\.mp4)")))
        << clip.filename();
    auto video = test::probe(clip, "-select_streams v:0 -show_entries stream=codec_name,width,height");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], "640");
    EXPECT_EQ(video["height"], "360");
    EXPECT_EQ(test::probe(clip, "-select_streams a:0 -show_entries stream=codec_name")["codec_name"], "aac");
    const double seconds = std::atof(test::probe(clip, "-show_entries format=duration")["duration"].c_str());
    EXPECT_GT(seconds, 1.5);
    EXPECT_LE(seconds, 10.5);

    // The game closes: its session ends and the engine waits for the next one.
    game.reset();
    auto idle = wait_for_status("Prêt : j'enregistre dès que tu lances un jeu", 15s);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->recording);
    EXPECT_FALSE(recording->load());

    const size_t posted = proxy->events().size();
    EXPECT_TRUE(close_and_wait());
    EXPECT_EQ(proxy->events().size(), posted);
}

// A game made with SDL2 (ffplay) marks its only window as a transient of the
// root window; it is the game's window all the same. On an X server of the
// test's own, so that the name "ffplay" finds this test's window only.
TEST_F(ClipEngineThreadTest, RecordsTheWindowOfAnSdlGame) {
    TARVO_REQUIRE_PEER(std::filesystem::exists(test::PrivateXServer::kProgram) && test::ThirdPartyWindow::available(),
                       "Xvfb, ffplay et xmessage");
    TARVO_REQUIRE_PEER(test::run_tool("pactl info >/dev/null 2>&1").exit_code == 0, "PulseAudio");
    TARVO_REQUIRE_PEER(test::tool_available("ffprobe"), "ffprobe");
    test::ScopedEnv software{"TARVO_STUDIO_SOFTWARE_ENCODER", "1"};
    if (!clips_folder_is_ours()) GTEST_SKIP() << "clips folder resolved by an earlier test of this process";

    test::PrivateXServer server;
    ASSERT_TRUE(server.ok());
    EngineStopper stopper{this};
    // 4:3, so that the clip cannot be a picture of the 16:9 screen.
    auto game = std::make_unique<test::ThirdPartyWindow>(test::ThirdPartyWindow::ffplay("Jeu SDL", "960x720"));
    ASSERT_TRUE(game->shown());

    start_engine([](Config& c) {
        cheap_recording(c);
        c.game_process = "ffplay";
    });
    auto started = wait_for_status("Enregistre Skarnel (F9 = clip)", 20s);
    ASSERT_TRUE(started) << "statuses: " << statuses();
    EXPECT_TRUE(started->recording);
    EXPECT_TRUE(recording->load());
    EXPECT_TRUE(wait_for<engine_ev::Game>([](const engine_ev::Game& g) { return g.name == "Skarnel"; }, 1s));

    auto saved = save_hotkey_clip();
    ASSERT_TRUE(saved);
    auto video = test::probe(saved->path, "-select_streams v:0 -show_entries stream=width,height");
    EXPECT_EQ(video["width"], "640");
    EXPECT_EQ(video["height"], "480");

    game.reset();
    auto idle = wait_for_status("Prêt : j'enregistre dès que tu lances un jeu", 15s);
    ASSERT_TRUE(idle) << "statuses: " << statuses();
    EXPECT_FALSE(recording->load());
    EXPECT_TRUE(close_and_wait());
}

TEST_F(ClipEngineThreadTest, TheScreenIsRecordedWhileThePageAsksForThePreviewAndNoGameRuns) {
    TARVO_REQUIRE_PEER(display_present(), "serveur X (DISPLAY)");
    TARVO_REQUIRE_PEER(test::run_tool("pactl info >/dev/null 2>&1").exit_code == 0, "PulseAudio");
    TARVO_REQUIRE_PEER(test::tool_available("ffprobe"), "ffprobe");
    test::ScopedEnv software{"TARVO_STUDIO_SOFTWARE_ENCODER", "1"};
    if (!clips_folder_is_ours()) GTEST_SKIP() << "clips folder resolved by an earlier test of this process";

    PagePreview page;
    start_engine([](Config& c) {
        cheap_recording(c);
        // The game test may run its game beside this one on the same display.
        c.game_process = "tarvo-aucun-jeu";
    });
    auto screen = wait_for_status("Filme l'écran, aucun jeu lancé (F9 = clip)", 20s);
    EXPECT_TRUE(screen && screen->recording) << "statuses: " << statuses();
    EXPECT_TRUE(wait_for<engine_ev::Game>([](const engine_ev::Game& g) { return g.name == "Bureau"; }, 1s));

    std::this_thread::sleep_for(3s);
    auto saved = save_hotkey_clip();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->game, "Bureau");
    EXPECT_EQ(std::filesystem::path(saved->path).filename().string().rfind("Bureau ", 0), 0u) << saved->path;
    EXPECT_EQ(test::probe(saved->path, "-select_streams v:0 -show_entries stream=height")["height"], "480");

    // The page stops asking: the screen session ends within the preview's 4 s
    // and the next target check.
    page.close();
    auto idle = wait_for_status("Prêt : j'enregistre dès que tu lances un jeu", 15s);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->recording);
    EXPECT_TRUE(close_and_wait());
}

TEST_F(ClipEngineThreadTest, WithoutAnEncoderTheObsEngineRunsInItsPlace) {
    test::ScopedEnv software{"TARVO_STUDIO_SOFTWARE_ENCODER", std::nullopt};
    if (!probe_hw_encoders().empty()) GTEST_SKIP() << "this machine has a hardware H.264 encoder";

    start_engine([](Config& c) { c.engine = "auto"; });
    EXPECT_TRUE(wait_for_status("OBS : à la place", 10s));
    ASSERT_TRUE(commands->send(engine_cmd::SaveClip{"hotkey", {}}));
    EXPECT_TRUE(wait_for<engine_ev::ClipFailed>([](auto& f) { return f.text == "OBS : clip"; }, 5s));
    EXPECT_TRUE(close_and_wait());
    EXPECT_FALSE(recording->load());
    EXPECT_NE(log_text().find("Moteur : aucun encodeur matériel, passage par OBS"), std::string::npos);
}

}  // namespace
}  // namespace tarvo
