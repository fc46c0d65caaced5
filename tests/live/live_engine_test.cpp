// The engine thread as start-up runs it, with the live stream's starter: a
// StartStream command records the screen and goes live on nginx, StopStream
// ends it; a refused stream ends the request with its text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "engine/clip_engine_thread.h"
#include "fakes/recording_proxy.h"
#include "live/stream_control.h"
#include "rtmp_peers.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// Runs clip_engine_thread on its own thread, fed by a command channel, with start_stream as its
// starter and a proxy that records events. The test skips without an X display or nginx with RTMP.
class LiveEngineTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        const char* d = std::getenv("DISPLAY");
        TARVO_REQUIRE_PEER(d && *d, "X display");
        TARVO_REQUIRE_PEER(test::nginx_rtmp_available(), "nginx with its RTMP module");
        nginx = std::make_unique<test::NginxRtmp>(tmp_.path() / "nginx");
        ASSERT_TRUE(nginx->running()) << nginx->error_log();
        {
            // Config is written under its mutex before the engine thread starts, so the thread
            // sees these values from its first read.
            std::lock_guard lock(config->mutex());
            Config& c = config->locked();
            c.game_process = "zz-aucun-jeu";
            c.perf = "light";  // 30 frames a second of 720 lines when live
            c.clip_seconds = 10;
        }
        auto [sender, receiver] = unbounded_channel<EngineCommand>();
        commands.emplace(std::move(sender));
        engine = std::thread([this, receiver = std::move(receiver)]() mutable {
            // The OBS engine must never run here; if it is called, the test fails but the thread
            // carries on.
            const ObsEngine no_obs = [](SharedConfig&, Receiver<EngineCommand>&, RecordingFlag, EventProxy&) {
                ADD_FAILURE() << "the built-in engine should run, not OBS";
            };
            clip_engine_thread(config, recording, std::move(receiver), proxy, no_obs, StreamStarter(start_stream));
        });
    }
    void TearDown() override {
        // The sender is dropped before the join. The engine's receiver ends once its only sender
        // is gone; joining first could wait on a thread still reading commands.
        commands.reset();
        if (engine.joinable()) engine.join();
    }

    template <class T>
    std::vector<T> events() const {
        // Copies every engine event of type T in arrival order. It rescans the full record on each
        // call.
        std::vector<T> out;
        for (auto& e : proxy->of<ev::Engine>()) {
            if (auto* v = std::get_if<T>(&e.event)) out.push_back(*v);
        }
        return out;
    }
    template <class T>
    bool wait_event(size_t n, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (events<T>().size() < n) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    std::string log() const { return test::read_file(data() / "tarvostudio.log"); }

    // A member, so the variable is set before SetUp launches the engine and stays set until the
    // fixture is destroyed.
    test::ScopedEnv software{"TARVO_STUDIO_SOFTWARE_ENCODER", "1"};
    std::unique_ptr<test::NginxRtmp> nginx;
    SharedConfigPtr config = std::make_shared<SharedConfig>(default_config());
    RecordingFlag recording = make_recording_flag();
    std::shared_ptr<test::RecordingProxy> proxy = std::make_shared<test::RecordingProxy>();
    // Optional so TearDown can drop the sender on purpose.
    std::optional<Sender<EngineCommand>> commands;
    std::thread engine;
};

TEST_F(LiveEngineTest, StartStreamGoesLiveAndStopStreamEndsIt) {
    commands->send(engine_cmd::StartStream{nginx->url(), "engine_key", "720p60", 0});
    ASSERT_TRUE(wait_event<engine_ev::LiveStarted>(1, 90s)) << log();
    EXPECT_TRUE(events<engine_ev::LiveEnded>().empty());
    commands->send(engine_cmd::StopStream{});
    ASSERT_TRUE(wait_event<engine_ev::LiveEnded>(1, 10s));
    // An empty error marks an end asked for by StopStream, not a failure.
    EXPECT_EQ(events<engine_ev::LiveEnded>()[0].error, std::nullopt);
    EXPECT_EQ(events<engine_ev::LiveStarted>().size(), 1u);
    // nginx recorded what went out.
    bool recorded = false;
    // Polls up to 100 times at 100 ms, about ten seconds, for exactly one file larger than 1000
    // bytes.
    for (int i = 0; i < 100 && !recorded; ++i) {
        auto files = nginx->recordings();
        recorded = files.size() == 1 && std::filesystem::file_size(files[0]) > 1'000;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(recorded);
    // The stream key must not appear in the log.
    EXPECT_EQ(log().find("engine_key"), std::string::npos);
}

TEST_F(LiveEngineTest, ARefusedStreamEndsTheRequestWithItsText) {
    // An application name nginx does not know makes it close the connection, so the request ends
    // with that error and is never reported live.
    commands->send(engine_cmd::StartStream{nginx->url("inconnue"), "k", "720p60", 0});
    ASSERT_TRUE(wait_event<engine_ev::LiveEnded>(1, 90s)) << log();
    EXPECT_EQ(events<engine_ev::LiveEnded>()[0].error,
              std::optional<std::string>("Twitch ne répond pas (fin de connexion inattendue)"));
    EXPECT_TRUE(events<engine_ev::LiveStarted>().empty());
}

}  // namespace
}  // namespace tarvo
