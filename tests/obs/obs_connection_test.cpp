// The message layer against the scripted obs-websocket server: requests and
// their answers, events kept while a request waits, what a read gives for
// each kind of frame, and the opening handshake.
#include "obs/obs_connection.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "obs/obs_auth.h"
#include "obs_bridge_harness.h"
#include "scripted_obs_server.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ObsAnswer;
using test::ScriptedObsServer;

// Each test gets its own scripted server and stepping clock, and every connection that open()
// makes points at this clock, so no connection may outlive the fixture.
class ObsConnectionTest : public ::testing::Test {
protected:
    // Connected and past the handshake; Hello is read unless told otherwise.
    ObsConnection open(bool read_hello = true) {
        // If the connect fails, the EXPECT records the failure and a connection with no socket
        // comes back, so the test goes on and fails at its first use.
        ObsConnection c;
        auto socket = platform::WebSocketClient::connect_loopback(server.port(), 2s);
        EXPECT_TRUE(socket) << socket.error().text();
        // Return before `.value()` is taken from a result that holds an error.
        if (!socket) return c;
        c.socket = std::move(socket).value();
        // This host value is the one the header test expects to find under "host".
        auto shaken = c.socket->handshake("127.0.0.1:" + std::to_string(server.port()), 5s);
        EXPECT_TRUE(shaken.ok()) << shaken.error().text();
        c.clock = &clock;
        // Each read of this connection waits at most 250 ms.
        c.read_timeout = 250ms;
        if (read_hello) {
            // Op 0 is the obs-websocket Hello; consuming it here means a test's first read sees
            // only the frames that come after it.
            EXPECT_TRUE(obs_wait_op(c, 0).ok());
        }
        return c;
    }

    // Skips reads that give Nothing (time-outs, and frames that yield no message, as
    // ReadsOfEachKindOfFrame shows) and returns the first Message or Error, trying at most 40
    // reads.
    ObsRead read_until_something(ObsConnection& c) {
        for (int i = 0; i < 40; ++i) {
            ObsRead r = obs_read_message(c);
            if (r.kind != ObsRead::Kind::Nothing) return r;
        }
        // All 40 reads gave Nothing, so a default-constructed ObsRead is returned.
        return {};
    }

    ScriptedObsServer server;
    test::SteppingClock clock;
};

// The first two checks pin the hash and its encoding to fixed digests; the third checks that the
// client's auth string matches the scripted server's own computation for the same password, salt
// and challenge.
TEST(ObsAuthTest, Sha256Base64MatchesKnownDigests) {
    EXPECT_EQ(sha256_base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
    EXPECT_EQ(sha256_base64("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    EXPECT_EQ(obs_auth_string("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                              "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
              ScriptedObsServer::expected_auth("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                                               "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="));
}

// No whitespace, and keys sorted by byte value at every level: "B" (0x42) comes before "a" (0x61)
// and "b", and "é", whose UTF-8 lead byte is 0xC3, comes last.
TEST(ObsJsonTest, CompactWithKeysInByteOrder) {
    json request = {{"op", 6}, {"d", {{"requestType", "GetReplayBufferStatus"}, {"requestId", "1"}, {"requestData", json::object()}}}};
    EXPECT_EQ(obs_json_text(request),
              R"({"d":{"requestData":{},"requestId":"1","requestType":"GetReplayBufferStatus"},"op":6})");
    EXPECT_EQ(obs_json_text(json{{"b", 1}, {"B", 2}, {"é", true}, {"a", 1.5}}), "{\"B\":2,\"a\":1.5,\"b\":1,\"é\":true}");
}

TEST_F(ObsConnectionTest, TheHandshakeSendsOnlyTheUpgradeHeaders) {
    ObsConnection c = open();
    auto headers = server.upgrade_headers();
    ASSERT_EQ(headers.size(), 1u);
    // Header names are looked up in lower case, as the server records them.
    std::map<std::string, std::string> h(headers[0].begin(), headers[0].end());
    EXPECT_EQ(h["host"], "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(h["upgrade"], "websocket");
    EXPECT_EQ(h["connection"], "Upgrade");
    EXPECT_EQ(h["sec-websocket-version"], "13");
    // 24 base64 characters encode the 16-byte nonce that RFC 6455 requires.
    EXPECT_EQ(h["sec-websocket-key"].size(), 24u);
    // Four fixed headers plus the key make exactly five.
    EXPECT_EQ(h.size(), 5u) << "no origin, subprotocol, user agent or other header";
}

TEST_F(ObsConnectionTest, RequestsCarryIdsFromOneAndKeepEventsThatCameMeanwhile) {
    server.answer("GetStreamServiceSettings", [](const json&) {
        ObsAnswer a;
        a.data = json{{"streamServiceType", "rtmp_common"}};
        // These frames are sent before the answer to request "2". Op 5 events are queued. Neither
        // op 7 matches: "1" is the wrong id, and 2 is the right id as a number, not a string. The
        // op 3 frame is neither queued nor taken as the answer.
        a.before = {
            json{{"op", 5}, {"d", {{"eventType", "A"}}}}.dump(),
            // An answer to another id, and the right id as a number: neither is ours.
            json{{"op", 7}, {"d", {{"requestId", "1"}, {"requestStatus", {{"result", true}}}}}}.dump(),
            json{{"op", 7}, {"d", {{"requestId", 2}, {"requestStatus", {{"result", false}}}}}}.dump(),
            json{{"op", 3}, {"d", json::object()}}.dump(),
            json{{"op", 5}, {"d", {{"eventType", "B"}}}}.dump(),
        };
        return a;
    });
    ObsConnection c = open();
    // No answer is registered for this type, so the server's default model answers; this first
    // request gets id "1".
    ObsReply first = obs_request(c, "GetReplayBufferStatus", json::object());
    ASSERT_TRUE(first.ok()) << first.error;
    EXPECT_EQ(*first.value, (json{{"outputActive", true}}));
    ObsReply second = obs_request(c, "GetStreamServiceSettings", json::object());
    ASSERT_TRUE(second.ok()) << second.error;
    EXPECT_EQ((*second.value)["streamServiceType"], "rtmp_common");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, "1");
    EXPECT_EQ(seen[1].id, "2");
    EXPECT_EQ(seen[0].data, json::object());
    // Only the two op 5 events are kept, in the order they arrived.
    ASSERT_EQ(c.event_queue.size(), 2u);
    EXPECT_EQ(c.event_queue[0]["d"]["eventType"], "A");
    EXPECT_EQ(c.event_queue[1]["d"]["eventType"], "B");
    // The counter advances once per request, so after ids 1 and 2 it holds 3.
    EXPECT_EQ(c.next_request_id, 3u);
}

// A flood of events while a request waits keeps only the newest ones.
TEST_F(ObsConnectionTest, EventsKeptDuringARequestAreBounded) {
    // Four times the limit: read well within the request's 5 s on a busy machine.
    constexpr int kFlood = 4 * static_cast<int>(kObsEventQueueLimit);
    // The events are numbered 0 to 4L−1, where L is the queue limit.
    server.answer("GetReplayBufferStatus", [](const json&) {
        ObsAnswer a;
        a.data = json{{"outputActive", true}};
        for (int i = 0; i < kFlood; ++i)
            a.before.push_back(json{{"op", 5}, {"d", {{"eventType", "ReplayBufferSaved"}, {"eventData", {{"n", i}}}}}}.dump());
        return a;
    });
    ObsConnection c = open();
    ObsReply reply = obs_request(c, "GetReplayBufferStatus", json::object());
    ASSERT_TRUE(reply.ok()) << reply.error;
    // The oldest events are dropped first: with L as the limit, the queue runs from n = 4L − L =
    // 3L to n = 4L − 1.
    ASSERT_EQ(c.event_queue.size(), kObsEventQueueLimit);
    EXPECT_EQ(c.event_queue.front()["d"]["eventData"]["n"], kFlood - static_cast<int>(kObsEventQueueLimit));
    EXPECT_EQ(c.event_queue.back()["d"]["eventData"]["n"], kFlood - 1);
}

TEST_F(ObsConnectionTest, AnswersGiveTheDataOrTheRefusalText) {
    struct Case {
        const char* name;
        ObsAnswer answer;
        std::optional<json> value;
        std::string error;
    };
    // The error text is the comment followed by " (code N)". Without a comment, "refusé" is used
    // instead, and a missing code is printed as JSON null. Success without data gives a null json
    // value and an empty error.
    const Case cases[] = {
        {"success without data", ObsAnswer{true, 100, std::nullopt, std::nullopt, false, {}}, json(), ""},
        {"refused with comment and code", ObsAnswer{false, 207, "Replay buffer is not active", std::nullopt, false, {}},
         std::nullopt, "Replay buffer is not active (code 207)"},
        {"refused without comment", ObsAnswer{false, 600, std::nullopt, std::nullopt, false, {}}, std::nullopt,
         "refusé (code 600)"},
        {"refused without code", ObsAnswer{false, json(), "Nope", std::nullopt, false, {}}, std::nullopt, "Nope (code null)"},
    };
    ObsConnection c = open();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The same type is answered anew in each iteration; capturing `k` by reference holds up
        // because the request is made within that iteration.
        server.answer("Probe", [&](const json&) { return k.answer; });
        ObsReply r = obs_request(c, "Probe", json::object());
        EXPECT_EQ(r.value, k.value);
        EXPECT_EQ(r.error, k.error);
    }
}

TEST_F(ObsConnectionTest, AnUnansweredRequestTimesOutAndItsLateAnswerIsDropped) {
    server.answer("Slow", [](const json&) {
        ObsAnswer a;
        a.silent = true;
        return a;
    });
    ObsConnection c = open();
    // Timed with steady_clock rather than the stepping clock: the test requires the wait to last
    // from 5 s to under 7 s of real time.
    const auto started = std::chrono::steady_clock::now();
    ObsReply slow = obs_request(c, "Slow", json::object());
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(slow.error, "OBS ne répond pas");
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 7s);
    // The late answer to "1" comes before the answer to "2".
    server.send_text(json{{"op", 7}, {"d", {{"requestId", "1"}, {"requestStatus", {{"result", true}}}, {"responseData", {{"late", true}}}}}}.dump());
    ObsReply next = obs_request(c, "GetReplayBufferStatus", json::object());
    ASSERT_TRUE(next.ok()) << next.error;
    EXPECT_EQ(*next.value, (json{{"outputActive", true}}));
}

// A message nested deeper than any OBS sends is dropped unread, like any
// text that is not JSON; the answer behind it still comes.
TEST_F(ObsConnectionTest, DeeplyNestedMessagesAreDroppedUnread) {
    struct Case {
        size_t depth;  // of the whole event
        bool kept;
    };
    // The 64-deep event is kept and the 65-deep one dropped, which places the limit at 64 levels;
    // the 100 000 case must also be dropped without failing the read.
    const Case cases[] = {{100'000, false}, {65, false}, {64, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        // {"op":5,"d":{"eventType":"Deep","eventData":[[...]]}}: two objects around the arrays.
        const size_t arrays = c.depth - 2;
        const std::string event = R"({"op":5,"d":{"eventType":"Deep","eventData":)" + std::string(arrays, '[') +
                                  std::string(arrays, ']') + "}}";
        // `event` is captured by value because the answer runs after this iteration's string would
        // otherwise be gone.
        server.answer("GetStreamServiceSettings", [event](const json&) {
            ObsAnswer a;
            a.data = json{{"streamServiceType", "rtmp_common"}};
            a.before = {event, json{{"op", 5}, {"d", {{"eventType", "After"}}}}.dump()};
            return a;
        });
        // Each case opens a fresh connection to the same server.
        ObsConnection connection = open();
        ObsReply reply = obs_request(connection, "GetStreamServiceSettings", json::object());
        ASSERT_TRUE(reply.ok()) << reply.error;
        EXPECT_EQ((*reply.value)["streamServiceType"], "rtmp_common");
        std::vector<std::string> kept;
        for (const json& e : connection.event_queue) kept.push_back(e["d"]["eventType"]);
        const std::vector<std::string> want = c.kept ? std::vector<std::string>{"Deep", "After"} : std::vector<std::string>{"After"};
        EXPECT_EQ(kept, want);
    }
}

TEST_F(ObsConnectionTest, ReadsOfEachKindOfFrame) {
    ObsConnection c = open();
    // Nothing comes: a time-out, and the connection is still usable after it.
    EXPECT_EQ(obs_read_message(c).kind, ObsRead::Kind::Nothing);
    // Non-JSON text, a binary frame and a ping each give no Message, so the first Message read is
    // event "X".
    server.send_text("not json {");
    server.send_binary("\x01\x02");
    server.send_ping();
    server.send_text(R"({"op":5,"d":{"eventType":"X"}})");
    ObsRead r = read_until_something(c);
    ASSERT_EQ(r.kind, ObsRead::Kind::Message);
    EXPECT_EQ(r.message["d"]["eventType"], "X");
    // The pong was sent while reading, with no separate call.
    EXPECT_TRUE(server.wait_pongs(1)) << "the ping is answered";

    // A close frame gives an Error carrying the French text for "closed", not Nothing.
    server.send_close();
    r = read_until_something(c);
    EXPECT_EQ(r.kind, ObsRead::Kind::Error);
    EXPECT_EQ(r.error, "OBS a été fermé");
}

TEST_F(ObsConnectionTest, ACloseFrameEndsAWaitingRequest) {
    server.answer("Closing", [&](const json&) {
        ObsAnswer a;
        a.silent = true;
        return a;
    });
    ObsConnection c = open();
    // Closes the socket only once the server holds the request, so obs_request is already waiting;
    // it must end with the closed error instead of the 5 s time-out.
    std::thread closer([&] {
        server.wait_request("Closing");
        server.send_close();
    });
    ObsReply r = obs_request(c, "Closing", json::object());
    // Joined before the checks so the thread has finished using the server.
    closer.join();
    EXPECT_EQ(r.error, "OBS a été fermé");
}

// The server drops the socket without sending a close frame, unlike send_close.
TEST_F(ObsConnectionTest, ADroppedConnectionIsAnError) {
    ObsConnection c = open();
    server.drop();
    ObsRead r = read_until_something(c);
    ASSERT_EQ(r.kind, ObsRead::Kind::Error);
    EXPECT_THAT(r.error, ::testing::StartsWith("Connexion à OBS perdue ("));
    // The end of the connection in French, with the library's number for the log.
    EXPECT_THAT(r.error, ::testing::AnyOf(::testing::HasSubstr("(connexion fermée par l'autre côté (asio.misc 2))"),
                                          ::testing::HasSubstr(" (os error 104))")));
    // After the loss, a send also fails: the returned optional holds an error text with the same
    // prefix.
    auto sent = obs_send(c, json{{"op", 6}});
    ASSERT_TRUE(sent);
    EXPECT_THAT(*sent, ::testing::StartsWith("Connexion à OBS perdue ("));
}

TEST_F(ObsConnectionTest, HandshakeFailuresAreBounded) {
    struct Case {
        ScriptedObsServer::Mode mode;
        const char* name;
    };
    // The TCP connect still succeeds in both modes; only the handshake fails, whether refused or
    // never answered. With a 1 s limit, it must end within 3 s.
    for (auto [mode, name] : {Case{ScriptedObsServer::Mode::RefuseHandshake, "403"}, Case{ScriptedObsServer::Mode::Silent, "silent"}}) {
        SCOPED_TRACE(name);
        server.set_mode(mode);
        auto socket = platform::WebSocketClient::connect_loopback(server.port(), 2s);
        ASSERT_TRUE(socket) << socket.error().text();
        const auto started = std::chrono::steady_clock::now();
        auto shaken = (*socket)->handshake("127.0.0.1:" + std::to_string(server.port()), 1s);
        EXPECT_FALSE(shaken.ok());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
}

}  // namespace
}  // namespace tarvo
