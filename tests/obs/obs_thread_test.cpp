// The connection cycle of the OBS bridge against the scripted server: every
// way an attempt fails, with its status text and its retry, the
// identification with and without OBS's authentication, and a program of
// another user on OBS's port.
#include "obs/obs_thread.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/paths.h"
#include "obs/obs_saved_service.h"
#include "obs_bridge_harness.h"
#include "obs_impostor.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ObsBridge;
using test::Impostor;
using test::PortHold;
using test::ScriptedObsServer;

// Runs under a temporary HOME. write_plugin_json writes OBS's plugin config.json under the native
// root, where the bridge looks for the port and password. log_text reads the bridge's log from
// data_dir.
class ObsThreadTest : public test::TempHomeTest {
protected:
    void write_plugin_json(const std::string& text) {
        auto path = home() / ".config/obs-studio/plugin_config/obs-websocket/config.json";
        std::filesystem::create_directories(path.parent_path());
        test::write_file(path, text);
    }
    std::string log_text() const { return test::read_file(data_dir() / "tarvostudio.log"); }
};

// Gives a port that a scripted server held and has released, so nothing listens there when the
// bridge tries it.
uint16_t closed_port() {
    std::optional<ScriptedObsServer> gone;
    gone.emplace();
    uint16_t port = gone->port();
    // Destroying the server closes its listener; the port number is kept in the local copy.
    gone.reset();
    return port;
}

// With nothing listening, every queued command is answered after the first failed attempt.
// SaveClip gets ClipFailed. StartStream gets a LiveEnded with an error, and StopStream one
// without. EndRecording's oneshot is dropped unanswered, so the receiver sees Disconnected.
TEST_F(ObsThreadTest, WithoutOBSCommandsAreAnsweredAfterEachFailedAttempt) {
    ObsBridge bridge(closed_port());
    // Set beforehand so that the check below shows the failed attempt clears it.
    bridge.flag->store(true);
    bridge.send(engine_cmd::SaveClip{"hotkey", {}});
    bridge.send(engine_cmd::StartStream{"rtmp://127.0.0.1/live", "k", "720p60", 0});
    bridge.send(engine_cmd::StopStream{});
    auto [done_tx, done_rx] = oneshot_channel<bool>();
    bridge.send(engine_cmd::EndRecording{std::move(done_tx)});
    bridge.start();
    // Two LiveEnded events are awaited: one answers StartStream, one answers StopStream.
    ASSERT_TRUE(bridge.wait<engine_ev::LiveEnded>(2));
    bool done = false;
    EXPECT_EQ(done_rx.recv_timeout(20s, done), RecvStatus::Disconnected) << "the end is answered without OBS";
    auto status = bridge.wait_status("OBS n'est pas lancé");
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->recording);
    EXPECT_FALSE(bridge.flag->load());
    EXPECT_EQ(bridge.wait<engine_ev::ClipFailed>()->text, "OBS n'est pas connecté");
    auto ended = bridge.all<engine_ev::LiveEnded>();
    ASSERT_EQ(ended.size(), 2u) << "the end of the recording posts nothing";
    EXPECT_EQ(ended[0].error, "OBS n'est pas connecté");
    EXPECT_EQ(ended[1].error, std::nullopt);

    // More failed attempts with the same text: posted and logged once.
    while (bridge.clock.sleeps().size() < 3) std::this_thread::sleep_for(10ms);
    // Waiting for three recorded sleeps means at least three failed attempts with the same text,
    // yet only one Status is posted. Every wait between attempts is 5 s.
    bridge.stop();
    EXPECT_EQ(bridge.all<engine_ev::Status>().size(), 1u) << bridge.statuses();
    for (auto s : bridge.clock.sleeps()) EXPECT_EQ(s, 5s);
    const std::string log = log_text();
    // Equal first and last positions mean the text appears at most once in the log. The equality
    // also holds if it is absent.
    EXPECT_EQ(log.find("OBS : OBS n'est pas lancé"), log.rfind("OBS : OBS n'est pas lancé"));
}

// When server_enabled is false in OBS's file, the bridge never connects and posts the hint once
// across repeated attempts. A second bridge whose own password is the empty string connects
// anyway, because any password of ours switches the server on.
TEST_F(ObsThreadTest, AServerSwitchedOffInOBSIsNotTriedUnlessWeHaveAPassword) {
    ScriptedObsServer server;
    write_plugin_json(json{{"server_enabled", false}, {"server_port", server.port()}}.dump());
    {
        ObsBridge bridge(std::nullopt);
        bridge.start();
        ASSERT_TRUE(bridge.wait_status("Active le serveur WebSocket dans OBS (Outils → Paramètres du serveur WebSocket)"));
        while (bridge.clock.sleeps().size() < 2) std::this_thread::sleep_for(10ms);
        bridge.stop();
        EXPECT_EQ(server.connections(), 0);
        EXPECT_EQ(bridge.all<engine_ev::Status>().size(), 1u);
    }
    ObsBridge bridge(std::nullopt);
    {
        // The configuration is shared with the bridge's thread and written under its mutex, before
        // start.
        std::lock_guard lock(bridge.config.mutex());
        bridge.config.locked().obs_password = "";
    }
    bridge.start();
    EXPECT_TRUE(bridge.wait_status("Prêt : tampon de relecture actif")) << bridge.statuses();
}

// Each mode makes the attempt fail at a different step: the WebSocket upgrade refused, no reply
// within the 5 s handshake limit, no Hello, or no Identified after Identify. Each gives its own
// status, answers the queued SaveClip with ClipFailed, and is followed by a second connection.
TEST_F(ObsThreadTest, FailuresOfTheHandshakeAndOfHello) {
    struct Case {
        ScriptedObsServer::Mode mode;
        std::string status;
    };
    const Case cases[] = {
        {ScriptedObsServer::Mode::RefuseHandshake, "OBS refuse la connexion (échange WebSocket refusé (boost.beast.websocket 20))"},
        // Accepts and never answers: the handshake gives up after 5 s.
        {ScriptedObsServer::Mode::Silent, "OBS refuse la connexion (délai dépassé)"},
        {ScriptedObsServer::Mode::NoHello, "OBS ne répond pas"},
        {ScriptedObsServer::Mode::NoIdentified, "Mot de passe OBS refusé"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ScriptedObsServer server;
        server.set_mode(c.mode);
        ObsBridge bridge(server.port());
        bridge.send(engine_cmd::SaveClip{"hotkey", {}});
        bridge.start();
        // 15 s leaves room for the Silent case's 5 s handshake limit before the status appears.
        auto status = bridge.wait_status(c.status, 15s);
        EXPECT_TRUE(status) << bridge.statuses();
        EXPECT_EQ(bridge.wait<engine_ev::ClipFailed>()->text, "OBS n'est pas connecté");
        EXPECT_TRUE(server.wait_connections(2)) << "a new attempt follows";
        bridge.stop();
    }
}

// Whether Identify carries an authentication string, and from which password, depends on the
// server's Hello, OBS's config.json and our override. Our password beats the file's. A file with
// auth_required false and no password of ours stops the bridge before Identify. When the file
// requires a password and the server's Hello asks for none, nothing is sent even with our password
// set.
TEST_F(ObsThreadTest, AuthenticationFollowsThePublishedScheme) {
    struct Case {
        const char* name;
        std::optional<std::string> server_password;
        std::string file;                          // OBS's config.json; the port is added
        std::optional<std::string> our_password;
        std::string status;
        std::optional<std::string> sent_password;  // what Identify must prove, when anything
    };
    const Case cases[] = {
        {"password from OBS's file", "obs-pw", R"({"auth_required": true, "server_password": "obs-pw"})", std::nullopt,
         "Prêt : tampon de relecture actif", "obs-pw"},
        {"our password wins", "notre-secret-42", R"({"server_password": "obs-pw"})", "notre-secret-42", "Prêt : tampon de relecture actif", "notre-secret-42"},
        {"no password known", "obs-pw", R"({"auth_required": false, "server_password": "obs-pw"})", std::nullopt,
         "Mot de passe OBS introuvable : ouvre Outils → Paramètres du serveur WebSocket dans OBS", std::nullopt},
        {"wrong password", "obs-pw", R"({"server_password": "old"})", std::nullopt, "Mot de passe OBS refusé", "old"},
        {"Hello without authentication", std::nullopt, R"({"server_password": "obs-pw"})", std::nullopt,
         "Prêt : tampon de relecture actif", std::nullopt},
        // OBS's settings require a password and the program on its port does
        // not ask for one: whoever it is, it is not identified with.
        {"a program posing as OBS", std::nullopt, R"({"auth_required": true, "server_password": "obs-pw"})",
         std::nullopt, kObsNoAuthAsked, std::nullopt},
        {"a program posing as OBS, our password set", std::nullopt,
         R"({"auth_required": true, "server_password": "obs-pw"})", "notre-secret-42", kObsNoAuthAsked, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedObsServer server;
        // With nullopt the scripted server's Hello carries no authentication challenge.
        server.set_password(c.server_password);
        json file = json::parse(c.file);
        // The live server's port is written into the file, so the bridge, given no port of its
        // own, finds the server through it.
        file["server_port"] = server.port();
        write_plugin_json(file.dump());
        ObsBridge bridge(std::nullopt);
        {
            std::lock_guard lock(bridge.config.mutex());
            bridge.config.locked().obs_password = c.our_password;
        }
        bridge.start();
        auto status = bridge.wait_status(c.status);
        EXPECT_TRUE(status) << bridge.statuses();
        if (c.status == "Prêt : tampon de relecture actif") {
            EXPECT_TRUE(bridge.flag->load());
        }
        if (c.status == "Mot de passe OBS refusé") {
            EXPECT_TRUE(server.wait_connections(2)) << "a new attempt follows";
        }
        bridge.stop();
        auto identifies = server.identifies();
        // For these two statuses the bridge stops before identifying: no Identify and no request
        // reaches the server.
        if (c.status.rfind("Mot de passe OBS introuvable", 0) == 0 || c.status == kObsNoAuthAsked) {
            EXPECT_TRUE(identifies.empty());
            EXPECT_TRUE(server.requests().empty()) << "nothing asked of it, nothing sent to it";
            continue;
        }
        ASSERT_FALSE(identifies.empty());
        const json& d = identifies[0]["d"];
        EXPECT_EQ(d["rpcVersion"], 1);
        EXPECT_EQ(d["eventSubscriptions"], 64);
        if (c.sent_password) {
            // The salt and challenge given here must be the ones the scripted server's Hello
            // sends, or the expected string cannot match.
            EXPECT_EQ(d["authentication"], ScriptedObsServer::expected_auth(*c.sent_password, "c2RfcL4eDQh5OAXyvID=",
                                                                            "Y2hhbGxlbmdlLWNoYWxsZW5nZQ=="));
        } else {
            EXPECT_FALSE(d.contains("authentication"));
        }
    }
    // Checked once after all cases, over the log that every case wrote to.
    EXPECT_EQ(log_text().find("obs-pw"), std::string::npos) << "the password never reaches the log";
    EXPECT_EQ(log_text().find("notre-secret-42"), std::string::npos);
}

// Expects the impostor's report to show zero connections and empty identifies and requests. A
// failed ASSERT returns only from this helper.
void expect_got_nothing(const json& got) {
    ASSERT_TRUE(got.is_object()) << got;
    EXPECT_EQ(got["connections"], 0) << "not even connected to";
    EXPECT_EQ(got["identifies"], json::array());
    EXPECT_EQ(got["requests"], json::array());
}

// A program of another user of this machine holds OBS's port, asks for a
// password and takes any answer: it is never connected to, neither at the
// first attempt nor once the user's own OBS has held the port in between.
// OBS's own stream service, kept from a live cut short, goes back only to the
// user's OBS, and nothing the impostor could say is kept.
TEST_F(ObsThreadTest, AProgramOfAnotherUserOnOBSsPortGetsNothing) {
    // Skipped unless run as root with setpriv, so that the impostor can run as another user.
    TARVO_REQUIRE_PEER(::getuid() == 0 && std::filesystem::exists("/usr/bin/setpriv"), "root and setpriv to run as nobody");
    test::TempDir tmp;
    const auto program = test::impostor_program(tmp);
    PortHold hold;
    // The text expected for a port held by another user, with the held port in it.
    const std::string refusal = "Le port d'OBS (" + std::to_string(hold.port()) +
                                ") est tenu par un programme d'un autre utilisateur : connexion refusée";
    // Stores the scripted server's default service as the saved one, as a live cut short would
    // leave it. It may only go back to the user's own OBS.
    const json own_service = ScriptedObsServer::Model{}.service;
    ASSERT_TRUE(store_saved_service(saved_service_file(), own_service));

    // Our password is set, so only the port-owner check keeps the bridge from identifying.
    ObsBridge bridge(hold.port());
    {
        std::lock_guard lock(bridge.config.mutex());
        bridge.config.locked().obs_password = "obs-pw";
    }
    // Counts Status events whose text is the refusal prefixed by "OBS : ".
    auto refusals = [&] {
        size_t n = 0;
        for (const auto& s : bridge.all<engine_ev::Status>()) n += s.text == "OBS : " + refusal;
        return n;
    };
    // Held in an optional so the impostor can be stopped and started again on the same port.
    std::optional<Impostor> impostor(std::in_place, program, hold.port());
    ASSERT_TRUE(impostor->ready());
    bridge.send(engine_cmd::SaveClip{"hotkey", {}});
    bridge.send(engine_cmd::StartStream{"rtmp://127.0.0.1/live", "our-key", "720p60", 0});
    bridge.start();
    auto status = bridge.wait_status(refusal);
    ASSERT_TRUE(status) << bridge.statuses();
    EXPECT_FALSE(status->recording);
    EXPECT_EQ(bridge.wait<engine_ev::ClipFailed>()->text, "OBS n'est pas connecté");
    EXPECT_EQ(bridge.wait<engine_ev::LiveEnded>()->error, "OBS n'est pas connecté");
    // Every attempt asks again, and is refused again: shown and logged once.
    const size_t attempts = bridge.clock.sleeps().size();
    while (bridge.clock.sleeps().size() < attempts + 3) std::this_thread::sleep_for(10ms);
    // Three more attempts, all refused, and still a single Status.
    EXPECT_EQ(bridge.all<engine_ev::Status>().size(), 1u) << bridge.statuses();
    const std::string log = log_text();
    EXPECT_NE(log.find("OBS : " + refusal), std::string::npos);
    EXPECT_EQ(log.find("OBS : " + refusal), log.rfind("OBS : " + refusal));
    expect_got_nothing(impostor->report());
    impostor.reset();
    // The refusals leave the saved service untouched.
    EXPECT_EQ(load_saved_service(saved_service_file()), own_service) << "kept for the user's own OBS";

    {
        // The user's OBS on the port: connected to, and given its service back first.
        ScriptedObsServer own(hold.port());
        // The first request the user's OBS receives is SetStreamServiceSettings with the saved
        // service. Only then does the bridge report ready and remove the saved file.
        auto restore = own.wait_request("SetStreamServiceSettings");
        ASSERT_TRUE(restore) << bridge.statuses();
        EXPECT_EQ(restore->data, own_service);
        EXPECT_EQ(own.requests().front().type, "SetStreamServiceSettings");
        ASSERT_TRUE(bridge.wait_status("Prêt : tampon de relecture actif")) << bridge.statuses();
        EXPECT_FALSE(std::filesystem::exists(saved_service_file()));
    }

    // OBS closed, the impostor takes the port again: the reconnection asks again.
    impostor.emplace(program, hold.port());
    ASSERT_TRUE(impostor->ready());
    // Once the user's server is gone, the impostor takes the port. Because a ready status came in
    // between, the refusal is posted a second time. Each round waits up to 100 ms for one more
    // event.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (refusals() < 2 && std::chrono::steady_clock::now() < deadline) {
        bridge.proxy.wait_for(bridge.proxy.events().size() + 1, 100ms);
    }
    ASSERT_EQ(refusals(), 2u) << bridge.statuses();
    // Answered with a second LiveEnded carrying the same error as the first.
    bridge.send(engine_cmd::StartStream{"rtmp://127.0.0.1/live", "our-key", "720p60", 0});
    auto ended = bridge.wait<engine_ev::LiveEnded>(2);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->error, "OBS n'est pas connecté");
    bridge.stop();
    expect_got_nothing(impostor->report());
    // Still absent: nothing learned from the impostor was saved.
    EXPECT_FALSE(std::filesystem::exists(saved_service_file())) << "nothing of the impostor's kept";
}

}  // namespace
}  // namespace tarvo
