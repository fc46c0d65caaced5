// The OBS engine loop against the scripted server: the replay buffer check,
// clips from SaveClip to ClipSaved, the live through OBS's stream output with
// OBS's own stream service saved and given back, and the lost connection
// (OBS closed, or killed without a word).
#include "obs/obs_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bus/work_gate.h"
#include "library/library.h"
#include "obs/obs_saved_service.h"
#include "obs_bridge_harness.h"
#include "obs_replays.h"
#include "testkit/host_peers.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ObsAnswer;
using test::ObsBridge;
using test::ScriptedObsServer;

const json kOwnService = ScriptedObsServer::Model{}.service;

class ObsLoopTest : public test::TempHomeTest {
protected:
    void start_ready() {
        bridge.start();
        ASSERT_TRUE(bridge.wait_status("Prêt : tampon de relecture actif")) << bridge.statuses();
    }
    // Ready, then a live asked for and passed on to OBS.
    void start_live() {
        ASSERT_NO_FATAL_FAILURE(start_ready());
        bridge.send(engine_cmd::StartStream{"rtmp://127.0.0.1/live", "k", "720p60", 0});
        ASSERT_TRUE(server.wait_request("StartStream"));
    }
    void saved(const std::string& path) { server.send_event("ReplayBufferSaved", {{"savedReplayPath", path}}); }
    void stream_state(const std::string& state) {
        server.send_event("StreamStateChanged", {{"outputActive", state == "OBS_WEBSOCKET_OUTPUT_STARTED"}, {"outputState", state}});
    }
    size_t count(const std::string& type) const {
        size_t n = 0;
        for (const auto& r : server.requests()) n += r.type == type;
        return n;
    }

    ScriptedObsServer server;
    ObsBridge bridge{server.port()};
};

TEST_F(ObsLoopTest, AnInactiveReplayBufferIsStarted) {
    ScriptedObsServer::Model model;
    model.replay_active = false;
    server.set_model(model);
    start_ready();
    EXPECT_TRUE(bridge.flag->load());
    EXPECT_TRUE(server.model().replay_active);
    auto reqs = server.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].type, "GetReplayBufferStatus");
    EXPECT_EQ(reqs[1].type, "StartReplayBuffer");

    // Checked again 10 s later, and at once when OBS says its state changed.
    bridge.clock.advance(10s);
    EXPECT_TRUE(server.wait_request("GetReplayBufferStatus", 2));
    server.send_event("ReplayBufferStateChanged", {{"outputActive", false}});
    EXPECT_TRUE(server.wait_request("GetReplayBufferStatus", 3));
    EXPECT_EQ(bridge.all<engine_ev::Status>().size(), 1u) << bridge.statuses();
}

TEST_F(ObsLoopTest, AReplayBufferOBSCannotStartRefusesClips) {
    ScriptedObsServer::Model model;
    model.replay_active = false;
    model.replay_startable = false;
    server.set_model(model);
    bridge.start();
    auto status = bridge.wait_status("Active le tampon de relecture dans OBS (Paramètres → Sortie)");
    ASSERT_TRUE(status) << bridge.statuses();
    EXPECT_FALSE(status->recording);
    bridge.send(engine_cmd::SaveClip{"hotkey", {}});
    EXPECT_EQ(bridge.wait<engine_ev::ClipFailed>()->text, "Le tampon de relecture d'OBS n'est pas actif");
    EXPECT_EQ(count("SaveReplayBuffer"), 0u);
}

TEST_F(ObsLoopTest, ClipsAreReportedWhenOBSHasWrittenTheirFiles) {
    const auto& replays = test::obs_replays();
    ASSERT_EQ(replays.error, "");
    auto model = server.model();
    model.record_directory = replays.folder.string();
    server.set_model(model);
    const std::string one = replays.mkv(1).string(), two = replays.mkv(2).string(), three = replays.mp4().string();
    start_ready();
    const json kills = json::array({{{"victim", "Bob"}, {"weapon", "arc"}}});
    bridge.send(engine_cmd::SaveClip{"kill", {kills[0]}});
    bridge.send(engine_cmd::SaveClip{"hotkey", {}});
    ASSERT_TRUE(server.wait_request("SaveReplayBuffer", 2));
    EXPECT_TRUE(bridge.all<engine_ev::ClipSaved>().empty()) << "nothing before OBS says the file is written";
    // Each save asked for counts as work under way until its clip is recorded.
    EXPECT_EQ(work_gate().counts().of(WorkKind::ObsSave), 2);
    saved(one);
    saved(two);
    auto first = bridge.wait<engine_ev::ClipSaved>(1);
    auto second = bridge.wait<engine_ev::ClipSaved>(2);
    ASSERT_TRUE(first && second);
    // Recorded in the library by the bridge before its report.
    EXPECT_EQ(first->library_error, "");
    EXPECT_EQ(find_entry(one).title, "Clip auto · 1 kill");
    EXPECT_EQ(find_entry(two).trigger, "hotkey");
    EXPECT_TRUE(test::wait_until([] { return work_gate().counts().of(WorkKind::ObsSave) == 0; }));
    EXPECT_EQ(first->path, one);
    EXPECT_EQ(first->trigger, "kill");
    EXPECT_EQ(first->kills, std::vector<KillEvent>{kills[0]});
    EXPECT_EQ(first->game, "Skarnel");
    EXPECT_EQ(second->path, two);
    EXPECT_EQ(second->trigger, "hotkey");
    EXPECT_TRUE(second->kills.empty());

    // A replay saved from OBS itself.
    bridge.set_game("");
    saved(three);
    auto third = bridge.wait<engine_ev::ClipSaved>(3);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->path, three);
    EXPECT_EQ(third->trigger, "hotkey");
    EXPECT_EQ(third->game, "");
    bridge.stop();
    EXPECT_EQ(bridge.game_asked_for(), "skarnel");
}

TEST_F(ObsLoopTest, AClipWhoseFileNeverComesFailsAfterSixtySeconds) {
    const auto& replays = test::obs_replays();
    ASSERT_EQ(replays.error, "");
    auto model = server.model();
    model.record_directory = replays.folder.string();
    server.set_model(model);
    start_ready();
    bridge.send(engine_cmd::SaveClip{"kill", {json{{"victim", "Bob"}}}});
    ASSERT_TRUE(server.wait_request("SaveReplayBuffer"));
    // Give the loop a turn with the request still fresh.
    server.send_event("SomethingElse", json::object());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(bridge.all<engine_ev::ClipFailed>().empty());
    bridge.clock.advance(61s);
    auto failed = bridge.wait<engine_ev::ClipFailed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "OBS n'a pas écrit le clip dans les 60 secondes");
    // The file that comes after all is reported as a replay saved from OBS.
    saved(replays.mkv(3).string());
    auto late = bridge.wait<engine_ev::ClipSaved>();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->trigger, "hotkey");
    EXPECT_TRUE(late->kills.empty());
    EXPECT_EQ(bridge.all<engine_ev::ClipFailed>().size(), 1u);
}

TEST_F(ObsLoopTest, ASaveOBSRefusesFailsTheClip) {
    server.answer("SaveReplayBuffer", [](const json&) {
        return ObsAnswer{false, 500, "Disk full", std::nullopt, false, {}};
    });
    start_ready();
    bridge.send(engine_cmd::SaveClip{"hotkey", {}});
    EXPECT_EQ(bridge.wait<engine_ev::ClipFailed>()->text, "OBS n'a pas pu sauvegarder : Disk full (code 500)");
}

TEST_F(ObsLoopTest, TheLiveRunsThroughOBSWithItsOwnServiceGivenBack) {
    start_ready();
    bridge.send(engine_cmd::StartStream{"rtmp://127.0.0.1/live", "our-key", "1080p60", 30});
    ASSERT_TRUE(server.wait_request("StartStream"));
    auto set = server.wait_request("SetStreamServiceSettings");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->data, (json{{"streamServiceType", "rtmp_custom"},
                               {"streamServiceSettings", {{"server", "rtmp://127.0.0.1/live"}, {"key", "our-key"}}}}));
    EXPECT_EQ(count("GetStreamServiceSettings"), 1u);
    EXPECT_TRUE(bridge.all<engine_ev::LiveStarted>().empty());
    stream_state("OBS_WEBSOCKET_OUTPUT_STARTED");
    ASSERT_TRUE(bridge.wait<engine_ev::LiveStarted>());

    bridge.send(engine_cmd::StopStream{});
    auto ended = bridge.wait<engine_ev::LiveEnded>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->error, std::nullopt);
    EXPECT_TRUE(server.wait_request("StopStream"));
    // OBS's own event afterwards: nothing more posted, the service goes back.
    stream_state("OBS_WEBSOCKET_OUTPUT_STOPPED");
    auto restore = server.wait_request("SetStreamServiceSettings", 2);
    ASSERT_TRUE(restore);
    EXPECT_EQ(restore->data, kOwnService);
    EXPECT_EQ(server.model().service, kOwnService);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(bridge.all<engine_ev::LiveEnded>().size(), 1u);

    // A StopStream without a live: nothing is asked of OBS.
    bridge.send(engine_cmd::StopStream{});
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(count("StopStream"), 1u);
    EXPECT_EQ(bridge.all<engine_ev::LiveEnded>().size(), 1u);
}

// The program's end has OBS's engine end its recording: OBS's replay buffer
// and live are OBS's own, so nothing is asked of OBS and nothing is posted.
TEST_F(ObsLoopTest, TheEndOfTheRecordingAsksNothingOfOBS) {
    start_live();
    const size_t events = bridge.events().size();
    auto [done_tx, done_rx] = oneshot_channel<bool>();
    bridge.send(engine_cmd::EndRecording{std::move(done_tx)});
    bool done = false;
    ASSERT_EQ(done_rx.recv_timeout(20s, done), RecvStatus::Ok);
    EXPECT_EQ(count("StopStream"), 0u);
    EXPECT_EQ(bridge.events().size(), events);
}

TEST_F(ObsLoopTest, ALiveStoppedOrRefusedInOBS) {
    start_ready();
    // A stream the user started in OBS: nothing is posted.
    stream_state("OBS_WEBSOCKET_OUTPUT_STARTED");
    // Refused: OBS gets its service back before LiveEnded is posted.
    ScriptedObsServer::Model model = server.model();
    model.stream_starts = false;
    server.set_model(model);
    bridge.send(engine_cmd::StartStream{"rtmp://127.0.0.1/live", "k", "720p60", 0});
    auto refused = bridge.wait<engine_ev::LiveEnded>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, "OBS refuse de lancer le live : Stream output failed to start (code 500)");
    auto reqs = server.requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs.back().type, "SetStreamServiceSettings");
    EXPECT_EQ(reqs.back().data, kOwnService);
    EXPECT_TRUE(bridge.all<engine_ev::LiveStarted>().empty());

    // Accepted, then stopped from OBS's window.
    model.stream_starts = true;
    server.set_model(model);
    bridge.send(engine_cmd::StartStream{"rtmp://127.0.0.1/live", "k", "720p60", 0});
    ASSERT_TRUE(server.wait_request("StartStream", 2));
    EXPECT_EQ(count("GetStreamServiceSettings"), 2u) << "saved afresh after the restore";
    stream_state("OBS_WEBSOCKET_OUTPUT_STARTED");
    ASSERT_TRUE(bridge.wait<engine_ev::LiveStarted>());
    stream_state("OBS_WEBSOCKET_OUTPUT_STOPPED");
    auto stopped = bridge.wait<engine_ev::LiveEnded>(2);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->error, "le live a été arrêté dans OBS");
    EXPECT_TRUE(server.wait_request("SetStreamServiceSettings", 4));
    EXPECT_EQ(server.model().service, kOwnService);
}

// OBS ending without its goodbye (killed, or crashed): the connection simply
// drops. The live ends with the loss, recording stops, and OBS is looked for
// again and found once it answers.
TEST_F(ObsLoopTest, OBSKilledDuringALive) {
    ASSERT_NO_FATAL_FAILURE(start_live());
    // OBS's own service is kept on disk too, sealed: never in the clear.
    const std::string sealed = test::read_file(saved_service_file());
    ASSERT_FALSE(sealed.empty());
    EXPECT_EQ(sealed.find("own-key"), std::string::npos);
    EXPECT_EQ(sealed.find("rtmp_common"), std::string::npos);
    server.drop();
    auto ended = bridge.wait<engine_ev::LiveEnded>();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->error);
    EXPECT_THAT(*ended->error, ::testing::StartsWith("Connexion à OBS perdue (")) << *ended->error;
    auto lost = bridge.wait<engine_ev::Status>(2);
    ASSERT_TRUE(lost) << bridge.statuses();
    EXPECT_FALSE(lost->recording);
    ASSERT_TRUE(server.wait_identified(2));
    auto again = bridge.wait<engine_ev::Status>(3);
    ASSERT_TRUE(again) << bridge.statuses();
    EXPECT_EQ(again->text, "OBS : Prêt : tampon de relecture actif");
    EXPECT_TRUE(again->recording);
    // OBS restarted with the site's server and key: it gets its own back at
    // once, and the copy on disk goes.
    auto restore = server.wait_request("SetStreamServiceSettings", 2);
    ASSERT_TRUE(restore);
    EXPECT_EQ(restore->data, kOwnService);
    EXPECT_EQ(server.model().service, kOwnService);
    EXPECT_FALSE(std::filesystem::exists(saved_service_file()));
}

// The program ends during a live (killed, or the machine cut) and comes back
// before OBS does: OBS's own service, kept on disk, goes back to OBS at the
// first identification.
TEST_F(ObsLoopTest, TheProgramRestartedBeforeOBSGivesOBSItsServiceBack) {
    ASSERT_NO_FATAL_FAILURE(start_live());
    ASSERT_TRUE(std::filesystem::exists(saved_service_file()));
    bridge.stop();  // no goodbye to OBS: nothing is given back now
    const json site_service = server.model().service;
    ASSERT_NE(site_service, kOwnService);

    uint16_t gone_port = 0;
    {
        ScriptedObsServer gone;
        gone_port = gone.port();
    }
    ObsBridge restarted(gone_port);
    restarted.start();
    ASSERT_TRUE(restarted.wait_status("OBS n'est pas lancé")) << restarted.statuses();
    ASSERT_TRUE(std::filesystem::exists(saved_service_file())) << "kept while OBS is away";

    // OBS comes back, still holding the site's server and key.
    ScriptedObsServer obs_again;
    auto model = obs_again.model();
    model.service = site_service;
    obs_again.set_model(model);
    {
        std::lock_guard lock(restarted.config.mutex());
        restarted.config.locked().obs_port = obs_again.port();
    }
    auto restore = obs_again.wait_request("SetStreamServiceSettings");
    ASSERT_TRUE(restore);
    EXPECT_EQ(restore->data, kOwnService);
    EXPECT_EQ(obs_again.requests().front().type, "SetStreamServiceSettings") << "before anything else";
    ASSERT_TRUE(restarted.wait_status("Prêt : tampon de relecture actif"));
    EXPECT_EQ(obs_again.model().service, kOwnService);
    EXPECT_FALSE(std::filesystem::exists(saved_service_file()));

    // The next live saves OBS's service afresh.
    restarted.send(engine_cmd::StartStream{"rtmp://127.0.0.1/live", "k", "720p60", 0});
    ASSERT_TRUE(obs_again.wait_request("StartStream"));
    EXPECT_TRUE(obs_again.wait_request("GetStreamServiceSettings"));
    EXPECT_TRUE(std::filesystem::exists(saved_service_file()));
}

TEST_F(ObsLoopTest, OBSClosedDuringALive) {
    ASSERT_NO_FATAL_FAILURE(start_live());
    server.send_close();
    auto ended = bridge.wait<engine_ev::LiveEnded>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->error, "OBS a été fermé");
    auto status = bridge.wait_status("OBS a été fermé");
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->recording);
    // Ended first, then the status; 3 s later a new connection.
    auto events = bridge.events();
    size_t ended_at = 0, status_at = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (std::holds_alternative<engine_ev::LiveEnded>(events[i])) ended_at = i;
        if (auto* s = std::get_if<engine_ev::Status>(&events[i]); s && s->text == "OBS : OBS a été fermé") status_at = i;
    }
    EXPECT_LT(ended_at, status_at);
    ASSERT_TRUE(server.wait_identified(2));
    EXPECT_EQ(bridge.clock.sleeps().at(0), 3s);
    auto again = bridge.wait<engine_ev::Status>(3);
    ASSERT_TRUE(again) << bridge.statuses();
    EXPECT_EQ(again->text, "OBS : Prêt : tampon de relecture actif");
    EXPECT_TRUE(again->recording);

    // The service saved before the loss went back at the new
    // identification; a start that OBS refuses saves it afresh and gives it
    // back again.
    ASSERT_TRUE(server.wait_request("SetStreamServiceSettings", 2));
    EXPECT_EQ(server.model().service, kOwnService);
    server.set_model([&] {
        auto m = server.model();
        m.stream_starts = false;
        return m;
    }());
    bridge.send(engine_cmd::StartStream{"rtmp://127.0.0.1/live", "k2", "720p60", 0});
    ASSERT_TRUE(bridge.wait<engine_ev::LiveEnded>(2));
    EXPECT_EQ(count("GetStreamServiceSettings"), 2u);
    EXPECT_EQ(server.model().service, kOwnService);
    EXPECT_FALSE(std::filesystem::exists(saved_service_file()));
}

TEST_F(ObsLoopTest, AReplayCheckOBSRefusesLosesTheConnection) {
    server.answer("GetReplayBufferStatus", [](const json&) {
        return ObsAnswer{false, 203, "Not ready", std::nullopt, false, {}};
    });
    bridge.start();
    auto status = bridge.wait_status("Not ready (code 203)");
    ASSERT_TRUE(status) << bridge.statuses();
    EXPECT_TRUE(server.wait_identified(2));
}

TEST_F(ObsLoopTest, PingsAreAnsweredAndTheLoopGoesOn) {
    start_ready();
    server.send_ping();
    server.send_binary("x");
    EXPECT_TRUE(server.wait_pongs(1));
    bridge.send(engine_cmd::SaveClip{"hotkey", {}});
    EXPECT_TRUE(server.wait_request("SaveReplayBuffer"));
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(ObsLoopTest, TheBridgeEndsWithItsCommandChannel) {
    start_ready();
    bridge.commands.reset();  // not through stop(): the clock's waits still go on
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!bridge.ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(bridge.ended);
    EXPECT_EQ(bridge.all<engine_ev::Status>().size(), 1u) << "nothing is posted on the way out";
}

}  // namespace
}  // namespace tarvo
