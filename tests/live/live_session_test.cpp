// One stream against a scripted RTMP server: the order and content of what the
// publisher says, what it makes of every answer, and its errors.
#include "live/live_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/paths.h"
#include "live/media_pump.h"
#include "live/rtmp_payloads.h"
#include "live_bytes.h"
#include "rtmp_peers.h"
#include "testkit/host_peers.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using namespace test_bytes;

const Bytes kSps = bytes({0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02});
const Bytes kPps = bytes({0x68, 0xCE, 0x3C, 0x80});

// A session's side of a stream: its channel fed with fake access units at
// 30 a second (a keyframe every 30), its ring with a header, silent sound.
class FakeSession {
public:
    // `padding`: bytes added to each access unit, for a stream that fills
    // the connection quickly.
    explicit FakeSession(std::optional<Bytes> header = bytes({0, 0, 0, 1}) + kSps + bytes({0, 0, 0, 1}) + kPps,
                         int64_t delay = 0, size_t padding = 0) {
        auto [tx, rx] = bounded_channel<EncodedPacket>(90);
        sender_ = std::move(tx);
        context.receiver = std::move(rx);
        context.capture.fps = 30;
        context.capture.bitrate = 2'500'000;
        context.resync = std::make_shared<std::atomic<bool>>(false);
        context.ring = std::make_shared<ReplayRing>();
        {
            auto ring = context.ring->lock();
            ring->header = header;
            ring->width = 640;
            ring->height = 360;
        }
        context.pc_sound = make_audio_ring(5);
        context.microphone = make_audio_ring(5);
        context.mic_enabled = std::make_shared<std::atomic<bool>>(false);
        context.origin = qpc_now_100ns();
        context.delay = delay;
        feeder_ = std::thread([this, padding] {
            for (int n = 0; !done_; ++n) {
                const bool key = n % 30 == 0;
                auto data = std::make_shared<std::vector<uint8_t>>(
                    bytes({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, key ? 0x65 : 0x41, 0x88}));
                data->insert(data->end(), padding, 0x55);
                data->push_back(static_cast<uint8_t>(n % 255 + 1));  // never a trailing zero, which Annex B drops
                (void)sender_.try_send(EncodedPacket{data, qpc_now_100ns() - context.origin, key});
                std::this_thread::sleep_for(33ms);
            }
        });
    }
    // A stream still running (a test that stopped at a failed assertion)
    // is stopped first.
    ~FakeSession() {
        finish();
        done_ = true;
        feeder_.join();
    }

    // Runs the stream on its own thread; `result` holds its outcome afterwards.
    void run(const StreamTarget& target) {
        thread_ = std::thread([this, target] {
            result = run_live_stream(target, context, stop, connected, &reconnecting);
            ended = true;
        });
    }
    void finish() {
        stop = true;
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the stream to go on the air; false at once when it ended.
    bool wait_connected(std::chrono::milliseconds limit) {
        return test::wait_until([this] { return connected || ended; }, limit) && connected;
    }
    // What the stream ended with, once it has (for a failure's message).
    std::string outcome() const {
        if (!ended) return "(still running)";
        return result.value_or("(ended without an error)");
    }
    std::optional<std::string> run_to_end(const StreamTarget& target) {
        run(target);
        thread_.join();
        return result;
    }

    StreamContext context;
    std::atomic<bool> stop{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> reconnecting{false};
    std::optional<std::string> result;  // read it once `ended`
    std::atomic<bool> ended{false};

private:
    Sender<EncodedPacket> sender_;
    std::atomic<bool> done_{false};
    std::thread feeder_;
    std::thread thread_;
};

// A server that accepts the stream: the connect and createStream results and
// an onStatus code for publish, each replaceable.
struct ServerAnswers {
    std::function<void(test::ScriptedRtmpServer::Peer&)> connect = [](auto& p) {
        p.command(3, 0, {AmfValue("_result"), AmfValue(1.0), AmfValue(AmfNull{}),
                         AmfValue(AmfObject{{{"code", AmfValue("NetConnection.Connect.Success")}}})});
    };
    std::function<void(test::ScriptedRtmpServer::Peer&)> create = [](auto& p) {
        p.command(3, 0, {AmfValue("_result"), AmfValue(4.0), AmfValue(AmfNull{}), AmfValue(1.0)});
    };
    std::optional<std::string> publish_code = "NetStream.Publish.Start";
    // Stop answering after this many video frames, raising `enough`.
    int video_frames = 1'000'000;
    std::shared_ptr<std::atomic<bool>> enough = std::make_shared<std::atomic<bool>>(false);
};

test::ScriptedRtmpServer::Script answering(ServerAnswers a) {
    auto frames = std::make_shared<int>(0);
    return [a, frames](test::ScriptedRtmpServer::Peer& p, const RtmpMessage& m) {
        const std::string name = test::command_name(m);
        if (name == "connect") a.connect(p);
        if (name == "createStream") a.create(p);
        if (name == "publish" && a.publish_code) {
            p.command(5, 1, {AmfValue("onStatus"), AmfValue(0.0), AmfValue(AmfNull{}),
                             AmfValue(AmfObject{{{"level", AmfValue("status")},
                                                 {"code", AmfValue(std::string_view(*a.publish_code))}}})});
            // A ping request right after: the publisher answers it.
            p.send(rtmp_chunk_message(2, kMsgUserControl, 0, 0, bytes({0, 6, 0, 0, 0x30, 0x39}), 128));
        }
        if (m.type == kMsgVideo && m.payload.size() > 1 && m.payload[1] == 0x01 && ++*frames >= a.video_frames) {
            a.enough->store(true);
            return false;
        }
        return true;
    };
}

bool wait_flag(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return flag;
}

class LiveSessionTest : public test::TempHomeTest {
protected:
    std::string log() const { return test::read_file(data() / "tarvostudio.log"); }
    // Whether the line reaches the log (the stream raises its flags first).
    bool logged(const std::string& line) const {
        return test::wait_until([&] { return log().find(line) != std::string::npos; }, 5s);
    }
};

TEST_F(LiveSessionTest, PublishesInOrderAnswersPingsThenSaysGoodbye) {
    ServerAnswers answers;
    answers.video_frames = 40;
    answers.create = [](auto& p) {
        p.command(3, 0, {AmfValue("_result"), AmfValue(4.0), AmfValue(AmfNull{}), AmfValue(7.0)});
    };
    auto enough = answers.enough;
    test::ScriptedRtmpServer server(answering(answers));
    FakeSession session;
    session.run(StreamTarget{server.url("app/inst"), "live_123_secret", 0});
    ASSERT_TRUE(session.wait_connected(20s));
    ASSERT_TRUE(wait_flag(*enough, 20s));
    session.finish();
    server.join();
    EXPECT_EQ(session.result, std::nullopt);

    // The handshake: C1 starts with 8 zero bytes, C2 echoes S1.
    ASSERT_EQ(server.c1.size(), 1536u);
    EXPECT_EQ(Bytes(server.c1.begin(), server.c1.begin() + 8), Bytes(8, 0));
    EXPECT_EQ(server.c2, server.s1);

    const auto& got = server.received;
    ASSERT_GE(got.size(), 12u);
    EXPECT_EQ(got[0].type, kMsgSetChunkSize);
    EXPECT_EQ(got[0].payload, bytes({0, 0, 0x10, 0}));
    auto connect = amf_decode_all(got[1].payload);
    ASSERT_EQ(connect.size(), 3u);
    EXPECT_EQ(*connect[0].string(), "connect");
    EXPECT_EQ(*amf_object_get(connect[2], "app")->string(), "app/inst");
    EXPECT_EQ(*amf_object_get(connect[2], "type")->string(), "nonprivate");
    EXPECT_EQ(*amf_object_get(connect[2], "flashVer")->string(), "FMLE/3.0 (compatible; TarvoStudio)");
    EXPECT_EQ(*amf_object_get(connect[2], "tcUrl")->string(), server.url("app/inst"));
    EXPECT_EQ(got[2].payload, amf_command("releaseStream", 2.0, "live_123_secret"));
    EXPECT_EQ(got[3].payload, amf_command("FCPublish", 3.0, "live_123_secret"));
    EXPECT_EQ(test::command_name(got[4]), "createStream");
    auto publish = amf_decode_all(got[5].payload);
    ASSERT_EQ(publish.size(), 5u);
    EXPECT_EQ(*publish[0].string(), "publish");
    EXPECT_EQ(*publish[3].string(), "live_123_secret");
    EXPECT_EQ(*publish[4].string(), "live");

    // The pong, then the metadata and both sequence headers before any frame.
    std::vector<uint8_t> types;
    size_t meta = 0, avc = 0, aac = 0, first_frame = 0, pong = 0, first_audio = 0;
    for (size_t i = 6; i < got.size(); ++i) {
        const auto& m = got[i];
        if (m.type == kMsgUserControl && m.payload == bytes({0, 7, 0, 0, 0x30, 0x39})) pong = i;
        if (m.type == kMsgData && !meta) meta = i;
        if (m.type == kMsgVideo && m.payload[1] == 0 && !avc) avc = i;
        if (m.type == kMsgAudio && m.payload[1] == 0 && !aac) aac = i;
        if (m.type == kMsgVideo && m.payload[1] == 1 && !first_frame) first_frame = i;
        if (m.type == kMsgAudio && m.payload[1] == 1 && !first_audio) first_audio = i;
    }
    EXPECT_GT(pong, 0u);
    ASSERT_GT(meta, 0u);
    EXPECT_EQ(*amf_object_get(amf_decode_all(got[meta].payload)[2], "width")->number(), 640.0);
    EXPECT_EQ(*amf_object_get(amf_decode_all(got[meta].payload)[2], "videodatarate")->number(), 2500.0);
    EXPECT_EQ(got[avc].payload, avc_sequence_header(kSps, kPps));
    EXPECT_EQ(got[aac].payload, bytes({0xAF, 0x00, 0x11, 0x90}));
    ASSERT_GT(first_frame, aac);
    EXPECT_GT(aac, avc);
    EXPECT_GT(avc, meta);
    // The first frame is a keyframe without its delimiter: 17 01 000000, one unit 65 88 nn.
    const Bytes& f = got[first_frame].payload;
    ASSERT_EQ(f.size(), 5u + 4u + 3u);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 10), bytes({0x17, 0x01, 0, 0, 0, 0, 0, 0, 3, 0x65}));
    // Silence still goes out as AAC frames once the video runs.
    EXPECT_GT(first_audio, first_frame);
    // The goodbye carries the stream id of createStream.
    auto last = amf_decode_all(got.back().payload);
    ASSERT_EQ(last.size(), 4u);
    EXPECT_EQ(*last[0].string(), "deleteStream");
    EXPECT_EQ(*last[3].number(), 7.0);

    // The key never reaches the log.
    EXPECT_NE(log().find("Live : connecté à " + server.url("app/inst")), std::string::npos);
    EXPECT_EQ(log().find("secret"), std::string::npos);
}

// What createStream answers decides the stream id that publish and
// deleteStream carry.
TEST_F(LiveSessionTest, StreamIdFromTheCreateStreamResult) {
    struct Case {
        const char* name;
        std::function<void(test::ScriptedRtmpServer::Peer&)> answer;
        double id;
    };
    const Case cases[] = {
        {"three values", [](auto& p) { p.command(3, 0, {AmfValue("_result"), AmfValue(4.0), AmfValue(AmfNull{})}); }, 1},
        {"not a number",
         [](auto& p) { p.command(3, 0, {AmfValue("_result"), AmfValue(4.0), AmfValue(AmfNull{}), AmfValue("x")}); }, 1},
        {"negative",
         [](auto& p) { p.command(3, 0, {AmfValue("_result"), AmfValue(4.0), AmfValue(AmfNull{}), AmfValue(-5.0)}); },
         0},
        {"too large",
         [](auto& p) { p.command(3, 0, {AmfValue("_result"), AmfValue(4.0), AmfValue(AmfNull{}), AmfValue(1e12)}); },
         4294967295.0},
    };
    for (const Case& c : cases) {
        ServerAnswers answers;
        answers.create = c.answer;
        answers.video_frames = 1;
        auto enough = answers.enough;
        test::ScriptedRtmpServer server(answering(answers));
        FakeSession session;
        session.run(StreamTarget{server.url(), "k", 0});
        ASSERT_TRUE(wait_flag(*enough, 20s)) << c.name;
        session.finish();
        server.join();
        auto last = amf_decode_all(server.received.back().payload);
        ASSERT_EQ(last.size(), 4u) << c.name;
        EXPECT_EQ(*last[3].number(), c.id) << c.name;
    }
}

// Answers that end a stream that never went on the air, at once.
TEST_F(LiveSessionTest, RefusalsEndTheStreamWithTheirText) {
    auto refuse_connect = [](const char* description) {
        return [description](test::ScriptedRtmpServer::Peer& p) {
            AmfEntries info;
            if (description) info.emplace_back("description", AmfValue(description));
            p.command(3, 0, {AmfValue("_error"), AmfValue(1.0), AmfValue(AmfNull{}), AmfValue(AmfObject{info})});
        };
    };
    struct Case {
        const char* name;
        ServerAnswers answers;
        std::string error;
    };
    std::vector<Case> cases;
    {
        ServerAnswers a;
        a.connect = refuse_connect(" Application introuvable ");
        cases.push_back({"connect _error", a, "Twitch refuse la connexion  Application introuvable"});
        a.connect = refuse_connect(nullptr);
        cases.push_back({"connect _error without description", a, "Twitch refuse la connexion"});
    }
    for (const char* code : {"NetStream.Publish.BadName", "NetStream.Publish.Failed", "NetStream.Publish.Rejected",
                             "NetStream.Publish.Denied"}) {
        ServerAnswers a;
        a.publish_code = code;
        cases.push_back({code, a, std::string("Twitch a refusé le stream (") + code + ")"});
    }
    {
        ServerAnswers a;
        a.create = [](auto& p) {
            p.command(3, 0, {AmfValue("_error"), AmfValue(4.0), AmfValue(AmfNull{}),
                             AmfValue(AmfObject{{{"description", AmfValue("clé k_secret inconnue")}}})});
        };
        cases.push_back({"createStream _error naming the key", a, "Twitch refuse la connexion clé … inconnue"});
    }
    for (Case& c : cases) {
        test::ScriptedRtmpServer server(answering(c.answers));
        FakeSession session;
        EXPECT_EQ(session.run_to_end(StreamTarget{server.url(), "k_secret", 0}), c.error) << c.name;
        EXPECT_FALSE(session.connected) << c.name;
    }
    EXPECT_EQ(log().find("k_secret"), std::string::npos);
}

// A server that closes instead of answering publish refuses the key.
TEST_F(LiveSessionTest, ServerClosingAfterPublishRefusesTheKey) {
    test::ScriptedRtmpServer server([](test::ScriptedRtmpServer::Peer& p, const RtmpMessage& m) {
        const std::string name = test::command_name(m);
        if (name == "connect") p.command(3, 0, {AmfValue("_result"), AmfValue(1.0)});
        if (name == "createStream") p.command(3, 0, {AmfValue("_result"), AmfValue(4.0), AmfValue(AmfNull{}), AmfValue(1.0)});
        if (name == "publish") {
            p.socket->shutdown_both();
            return false;
        }
        return true;
    });
    FakeSession session;
    EXPECT_EQ(session.run_to_end(StreamTarget{server.url(), "k", 0}),
              "Twitch a refusé le stream (clé de stream invalide ?)");
}

// A connect result nested far deeper than the decoder follows, and a message
// beyond the inbound bound: neither exhausts the publisher.
TEST_F(LiveSessionTest, HostileAnswersAreBounded) {
    {
        ServerAnswers a;
        a.connect = [](test::ScriptedRtmpServer::Peer& p) {
            Bytes payload = amf_encode_values({AmfValue("_result"), AmfValue(1.0)});
            for (int i = 0; i < 200'000; ++i) payload.insert(payload.end(), {0x03, 0x00, 0x01, 'a'});
            p.send(rtmp_chunk_message(3, kMsgCommand, 0, 0, payload, 128));
        };
        a.video_frames = 1;
        auto enough = a.enough;
        test::ScriptedRtmpServer server(answering(a));
        FakeSession session;
        session.run(StreamTarget{server.url(), "k", 0});
        EXPECT_TRUE(wait_flag(*enough, 20s));
        session.finish();
        EXPECT_EQ(session.result, std::nullopt);
    }
    {
        ServerAnswers a;
        a.connect = [](test::ScriptedRtmpServer::Peer& p) {
            const Bytes huge(2 << 20, 0x05);
            p.send(rtmp_chunk_message(3, kMsgCommand, 0, 0, huge, 128));
        };
        test::ScriptedRtmpServer server(answering(a));
        FakeSession session;
        EXPECT_EQ(session.run_to_end(StreamTarget{server.url(), "k", 0}),
                  "Twitch ne répond pas (message du serveur trop long (2097152 octets))");
    }
}

// A server that says nothing: the 10-s read time-out ends the wait.
TEST_F(LiveSessionTest, SilentServerTimesOut) {
    test::ScriptedRtmpServer server([](auto&, const RtmpMessage&) { return true; });
    FakeSession session;
    const auto start = std::chrono::steady_clock::now();
    auto result = session.run_to_end(StreamTarget{server.url(), "k", 0});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rfind("Twitch ne répond pas (", 0), 0u) << *result;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
}

// A publish status that decides nothing: publishing goes on after 8 s.
TEST_F(LiveSessionTest, UndecidedPublishGoesOnAfterEightSeconds) {
    ServerAnswers a;
    a.publish_code = "NetStream.Publish.Pending";
    test::ScriptedRtmpServer server(answering(a));
    FakeSession session;
    const auto start = std::chrono::steady_clock::now();
    session.run(StreamTarget{server.url(), "k", 0});
    if (!session.wait_connected(30s)) {
        session.finish();
        FAIL() << "never on the air: " << session.result.value_or("(no error)");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 8s);
    session.finish();
    EXPECT_EQ(session.result, std::nullopt);
}

// A server that answers the handshake one byte a second never gets past the
// set-up's 15-s deadline, and the attempt's socket is closed then.
TEST_F(LiveSessionTest, TricklingServerFailsAtTheSetUpDeadline) {
    test::TricklingServer server;
    FakeSession session;
    const auto start = std::chrono::steady_clock::now();
    auto result = session.run_to_end(StreamTarget{server.url(), "k", 0});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "connexion à Twitch perdue (" + platform::PlatformError::from_errno(ETIMEDOUT).text() + ")");
    EXPECT_GE(took, 14s);
    EXPECT_LT(took, 20s);
    EXPECT_LT(server.sent(), 30);  // far from the 3,073 bytes of the handshake
    EXPECT_FALSE(session.connected);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!server.closed() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server.closed());
}

// Stopping the stream in the middle of a slow handshake ends its thread and
// closes its socket at once, and a stop is no failure.
TEST_F(LiveSessionTest, StopDuringASlowHandshakeClosesTheSocketAtOnce) {
    test::TricklingServer server;
    FakeSession session;
    session.run(StreamTarget{server.url(), "k", 0});
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (server.sent() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    ASSERT_GE(server.sent(), 2);
    const auto stopped = std::chrono::steady_clock::now();
    session.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    EXPECT_EQ(session.result, std::nullopt);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!server.closed() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server.closed());
    EXPECT_LT(server.closed_at() - stopped, 1s);
}

// A server that stops reading after the first video frame, fed access units
// big enough to fill the connection in a moment.
struct StuckStream {
    StuckStream() : server(stop_after_one_frame()), session(bytes({0, 0, 0, 1}) + kSps + bytes({0, 0, 0, 1}) + kPps, 0, 250'000) {}
    static test::ScriptedRtmpServer::Script stop_after_one_frame() {
        ServerAnswers a;
        a.video_frames = 1;
        return answering(a);
    }
    // Goes on the air and returns once the writes block; false if they never
    // do, at once when the stream ends or loses its connection first.
    bool start() {
        session.run(StreamTarget{server.url(), "k", 0});
        return session.wait_connected(30s) &&
               server.wait_stuck(0, 300ms, 10s, [this] { return session.ended || session.reconnecting; });
    }
    std::string why() const {
        if (session.reconnecting) return "the connection was lost before the writes blocked";
        return session.ended ? session.outcome() : "the stream never filled the connection";
    }
    test::StallingRtmpServer server;
    FakeSession session;
};

// A server that takes the stream and then stops reading for good, keeping
// the connection open: once it has acknowledged nothing for the stall time
// the connection counts as lost, the server gets a reset rather than a
// connection left open with megabytes queued, and the stream reconnects as
// after any other loss.
TEST_F(LiveSessionTest, ServerThatStopsReadingIsALostConnection) {
    StuckStream s;
    ASSERT_TRUE(s.start()) << s.why();
    const auto stuck = std::chrono::steady_clock::now();
    const auto bound = stuck + kSendStall + 3s;
    ASSERT_TRUE(test::wait_until([&] { return s.session.reconnecting || s.session.ended; },
                                 std::chrono::duration_cast<std::chrono::milliseconds>(bound - stuck)) &&
                s.session.reconnecting)
        << (s.session.ended ? "ended instead of reconnecting: " : "not lost within the stall time: ")
        << s.session.outcome() << "\n" << log();
    EXPECT_TRUE(logged("Live : envoi vers Twitch impossible (la connexion n'accepte plus rien depuis 5 s), reconnexion…"))
        << log();
    // Closed before the stream said it reconnects: the server's next look sees it.
    const auto closed = s.server.wait_closed(0, std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(closed) << "the stuck connection was left open";
    EXPECT_LT(*closed - stuck, kSendStall + 3s);
    // The next attempt, 2 s later, publishes again on a new connection.
    ASSERT_TRUE(test::wait_until([&] { return s.server.connections().size() >= 2 || s.session.ended; }, 15s) &&
                s.server.connections().size() >= 2)
        << s.session.outcome() << "\n" << log();
    EXPECT_GE(s.server.connections()[1].stalled_at - *closed, 2s);
    s.session.finish();
    EXPECT_EQ(s.session.result, std::nullopt);
}

// The same server fed a stream that the connection's buffers hold for many
// seconds (about 100 KB a second; the publisher's system takes megabytes):
// the connection is lost the stall time after the server's system took and
// acknowledged its last bytes, as the server's own looks tell, while the
// publisher's system still takes every write; not the stall time after its
// buffers are full, tens of seconds later.
TEST_F(LiveSessionTest, ServerThatStopsReadingIsLostTheStallTimeAfterItsLastAcknowledgement) {
    using Clock = std::chrono::steady_clock;
    test::StallingRtmpServer server(StuckStream::stop_after_one_frame());
    FakeSession session(bytes({0, 0, 0, 1}) + kSps + bytes({0, 0, 0, 1}) + kPps, 0, 3'300);
    session.run(StreamTarget{server.url(), "k", 0});
    ASSERT_TRUE(session.wait_connected(30s)) << session.outcome();
    // Until the connection goes, or has waited 2 s past the stall time
    // since the server's last acknowledgement: the server's view, and the
    // bytes the publisher's system holds for it at each look.
    std::optional<test::StallingRtmpServer::Connection> stalled;
    std::vector<std::pair<Clock::time_point, long>> queued;
    const bool over = test::wait_until(
        [&] {
            if (const auto all = server.connections(); !all.empty()) stalled = all[0];
            if (!stalled) return session.ended.load();
            queued.emplace_back(Clock::now(), server.client_queued(0));
            return stalled->closed_at || session.ended ||
                   (stalled->unread > 0 && Clock::now() > stalled->took_by + kSendStall + 2s);
        },
        60s);
    ASSERT_TRUE(over && stalled && stalled->closed_at)
        << (session.ended ? "ended: " : "not lost 2 s past the stall time after the last acknowledgement: ")
        << session.outcome() << "\n"
        << log();
    EXPECT_GE(*stalled->closed_at - stalled->took_after, kSendStall);
    EXPECT_LT(*stalled->closed_at - stalled->took_by, kSendStall + 2s);
    // What the publisher's system held for the server still grew in the
    // last second before the loss: its buffers still took the writes.
    long before = 0, last = 0;
    for (const auto& [at, bytes] : queued) {
        if (at <= *stalled->closed_at - 1s) before = std::max(before, bytes);
        last = std::max(last, bytes);
    }
    EXPECT_GT(last, before) << "the buffers were full before the loss: this stream cannot tell the two rules apart";
    ASSERT_TRUE(test::wait_until([&] { return session.reconnecting || session.ended; }, 5s) && session.reconnecting)
        << session.outcome() << "\n"
        << log();
    EXPECT_TRUE(
        logged("Live : envoi vers Twitch impossible (la connexion n'accepte plus rien depuis 5 s), reconnexion…"))
        << log();
    session.finish();
    EXPECT_EQ(session.result, std::nullopt);
}

// Stopping a stream whose writes are blocked on a server that stopped
// reading ends it at once, and the server sees the connection go within a
// second, not once the blocked write or a goodbye gives up.
TEST_F(LiveSessionTest, StopDuringABlockedSendClosesTheConnectionAtOnce) {
    StuckStream s;
    ASSERT_TRUE(s.start()) << s.why();
    ASSERT_FALSE(s.session.reconnecting) << "the stall was seen before the stop: the machine is too slow for this test";
    const auto stopped = std::chrono::steady_clock::now();
    s.session.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
    EXPECT_EQ(s.session.result, std::nullopt);
    const auto closed = s.server.wait_closed(0, stopped + 1s);
    ASSERT_TRUE(closed) << "the connection was left open";
    EXPECT_LT(*closed - stopped, 1s);
    EXPECT_EQ(s.server.connections().size(), 1u);
}

// nginx frozen during a live (SIGSTOP) keeps the connection open, and its
// system still acknowledges what its buffer takes. The publisher's own
// buffers would take seconds more of a 720p60 stream: the loss shows about
// the stall time after the freeze all the same, not once they are full.
TEST_F(LiveSessionTest, FrozenNginxIsALostConnectionSoonAfterItStops) {
    TARVO_REQUIRE_PEER(test::nginx_rtmp_available(), "nginx with its RTMP module");
    test::NginxRtmp nginx(tmp_.path() / "nginx");
    ASSERT_TRUE(nginx.running()) << nginx.error_log();
    // 30 access units of 19 KB a second: the 4.5 Mbit/s of a 720p60 live.
    FakeSession session(bytes({0, 0, 0, 1}) + kSps + bytes({0, 0, 0, 1}) + kPps, 0, 19'000);
    session.run(StreamTarget{nginx.url(), "k", 0});
    ASSERT_TRUE(session.wait_connected(30s)) << session.outcome();
    // On the air a while, as a live is when its server freezes: nginx has
    // recorded a megabyte of it.
    const auto recorded = [&] {
        std::error_code ec;
        for (const auto& file : nginx.recordings()) {
            if (std::filesystem::file_size(file, ec) >= 1'000'000) return true;
        }
        return false;
    };
    ASSERT_TRUE(test::wait_until([&] { return recorded() || session.ended || session.reconnecting; }, 30s) &&
                recorded())
        << session.outcome() << "\n" << nginx.error_log();
    nginx.freeze();
    const auto frozen = std::chrono::steady_clock::now();
    const bool lost = test::wait_until([&] { return session.reconnecting || session.ended; }, 9s);
    const auto seen = std::chrono::steady_clock::now();
    nginx.thaw();
    ASSERT_TRUE(lost && session.reconnecting) << "not lost within 9 s of the freeze: " << session.outcome();
    EXPECT_LE(seen - frozen, 9s);
    EXPECT_TRUE(logged("Live : envoi vers Twitch impossible (la connexion n'accepte plus rien depuis 5 s), reconnexion…"))
        << log();
    session.finish();
    EXPECT_EQ(session.result, std::nullopt);
}

// Resolving the ingest's name: a stop ends a resolution that hangs at once,
// and a slow resolution counts within the set-up's 15-s deadline. The
// resolver stands in for a name server that does not answer.
TEST_F(LiveSessionTest, SlowNameResolutionObeysTheStopAndTheSetUpDeadline) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        int asked = 0;
    };
    // Waits at the gate for `hold` (forever when zero), then gives `to`.
    auto resolver = [](std::shared_ptr<Gate> gate, std::chrono::milliseconds hold, std::string to) {
        return [gate, hold, to](const std::string&, const std::string& port) -> platform::Result<platform::ResolvedAddress> {
            std::unique_lock lock(gate->mutex);
            ++gate->asked;
            gate->opened.notify_all();
            if (hold.count() == 0) gate->opened.wait(lock, [&] { return gate->open; });
            else gate->opened.wait_for(lock, hold, [&] { return gate->open; });
            return platform::resolve_host(to, port);
        };
    };
    {
        SCOPED_TRACE("a stop during the resolution");
        auto gate = std::make_shared<Gate>();
        FakeSession session;
        session.context.resolve = resolver(gate, 0ms, "127.0.0.1");
        session.run(StreamTarget{"rtmp://ingest.test/live", "k", 0});
        {
            std::unique_lock lock(gate->mutex);
            ASSERT_TRUE(gate->opened.wait_for(lock, 10s, [&] { return gate->asked > 0; }));
        }
        const auto stopped = std::chrono::steady_clock::now();
        session.finish();
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s);
        EXPECT_EQ(session.result, std::nullopt);
        std::lock_guard lock(gate->mutex);
        gate->open = true;  // the abandoned resolution ends on its own
        gate->opened.notify_all();
    }
    {
        SCOPED_TRACE("10 s of resolution, then a server that trickles the handshake");
        test::TricklingServer server;
        const std::string port = server.url().substr(std::string("rtmp://127.0.0.1:").size(),
                                                     server.url().find("/live") - std::string("rtmp://127.0.0.1:").size());
        auto gate = std::make_shared<Gate>();
        FakeSession session;
        session.context.resolve = resolver(gate, 10s, "127.0.0.1");
        const auto start = std::chrono::steady_clock::now();
        auto result = session.run_to_end(StreamTarget{"rtmp://ingest.test:" + port + "/live", "k", 0});
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, "connexion à Twitch perdue (" + platform::PlatformError::from_errno(ETIMEDOUT).text() + ")");
        EXPECT_GE(took, 14s);
        EXPECT_LT(took, 20s);  // not 10 s of resolution and then 15 s more
    }
}

TEST_F(LiveSessionTest, AddressesThatCannotBeReached) {
    const uint16_t closed = test::free_port();
    struct Case {
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {"RTMP://127.0.0.1/live", "adresse RTMP invalide"},
        {"rtmp://127.0.0.1", "adresse RTMP invalide"},
        {"rtmp:/", "adresse RTMP invalide"},
        {"", "adresse RTMP invalide"},
        {"rtmp://nowhere.invalid/live", "serveur Twitch introuvable"},
        {"rtmp://127.0.0.1:" + std::to_string(closed) + "/live",
         "connexion à Twitch impossible (Connection refused (os error 111))"},
    };
    for (const Case& c : cases) {
        FakeSession session;
        EXPECT_EQ(session.run_to_end(StreamTarget{c.url, "k", 0}), c.error) << c.url;
    }
}

// A key the two-byte length cannot carry fails the attempt before the
// server sees a command, and the error does not carry the key.
TEST_F(LiveSessionTest, OverlongKeyFailsClearly) {
    test::ScriptedRtmpServer server(answering(ServerAnswers{}));
    FakeSession session;
    const std::string key(70'000, 'k');
    EXPECT_EQ(session.run_to_end(StreamTarget{server.url(), key, 0}),
              "adresse ou clé de stream trop longue (70000 octets)");
}

TEST(RtmpUrl, HostAppAndPort) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* app;
        const char* connect;
    };
    const Case cases[] = {
        {"rtmp://live.example/app", true, "live.example", "app", "live.example:1935"},
        {"rtmp://live.example:1936/app/x", true, "live.example:1936", "app/x", "live.example:1936"},
        {"rtmp://live.example/", true, "live.example", "", "live.example:1935"},
        {"rtmp://live.example", false, "", "", ""},
        {"Rtmp://live.example/app", false, "", "", ""},
        {"rtmps://live.example/app", false, "", "", ""},
    };
    for (const Case& c : cases) {
        auto u = parse_rtmp_url(c.url);
        ASSERT_EQ(u.has_value(), c.ok) << c.url;
        if (!u) continue;
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->app, c.app);
        EXPECT_EQ(u->connect, c.connect);
    }
}

TEST(StreamQueue, DrainKeepsPacketsFromAKeyframeAndResyncsOnRequest) {
    auto [tx, rx] = bounded_channel<EncodedPacket>(10);
    StreamContext ctx;
    ctx.receiver = std::move(rx);
    ctx.resync = std::make_shared<std::atomic<bool>>(false);
    StreamQueue q;
    auto packet = [](int64_t t, bool key) { return EncodedPacket{nullptr, t, key}; };
    tx.try_send(packet(1, false));
    tx.try_send(packet(2, true));
    tx.try_send(packet(3, false));
    EXPECT_TRUE(drain_stream_packets(q, ctx, 1'000'000));
    ASSERT_EQ(q.packets.size(), 2u);
    EXPECT_EQ(q.packets.front().time, 2);
    // A raised resync drops everything up to the next keyframe.
    ctx.resync->store(true);
    tx.try_send(packet(4, false));
    tx.try_send(packet(5, true));
    EXPECT_TRUE(drain_stream_packets(q, ctx, 1'000'000));
    ASSERT_EQ(q.packets.size(), 3u);
    EXPECT_EQ(q.packets.back().time, 5);
    EXPECT_FALSE(ctx.resync->load());
    // Nothing waiting: true after the wait; channel closed: false.
    EXPECT_TRUE(drain_stream_packets(q, ctx, 1'000'000));
    { auto gone = std::move(tx); }
    EXPECT_FALSE(drain_stream_packets(q, ctx, 1'000'000));
}

// After an outage the queue keeps only what is still to go on the air, from
// a keyframe on; with nothing left it waits for the next keyframe.
TEST(StreamQueue, SkipToPresentDropsWhatIsNoLongerDue) {
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, bool>> packets;  // time, keyframe
        int64_t cutoff;
        std::vector<int64_t> kept;
        bool awaiting;
    };
    const Case cases[] = {
        {"nothing due yet", {{10, true}, {11, false}}, 5, {10, 11}, false},
        {"due packets go, up to the next keyframe", {{1, true}, {2, false}, {3, false}, {4, true}, {5, false}}, 3, {4, 5},
         false},
        {"a keyframe at the cutoff stays", {{1, true}, {2, false}, {3, true}, {4, false}}, 3, {3, 4}, false},
        {"all of it is old", {{1, true}, {2, false}}, 9, {}, true},
        {"no keyframe after the cutoff", {{1, true}, {2, false}, {3, false}}, 2, {}, true},
        {"an empty queue", {}, 9, {}, false},
    };
    for (const Case& c : cases) {
        StreamQueue q;
        q.awaiting_keyframe = false;
        for (auto [t, key] : c.packets) q.packets.push_back(EncodedPacket{nullptr, t, key});
        skip_to_present(q, c.cutoff);
        std::vector<int64_t> kept;
        for (const auto& p : q.packets) kept.push_back(p.time);
        EXPECT_EQ(kept, c.kept) << c.name;
        EXPECT_EQ(q.awaiting_keyframe, c.awaiting) << c.name;
    }
}

TEST(AudioMix, SumsClampsAndTruncates) {
    struct Case {
        float pc;
        float mic;
        int16_t out;
    };
    const Case cases[] = {
        {0.8f, 0.5f, 32767}, {-0.25f, 0.0f, -8191}, {-2.0f, 0.0f, -32767}, {std::nanf(""), 0.0f, 0},
        {0.0f, 0.0f, 0},     {0.5f, -0.5f, 0},
    };
    for (const Case& c : cases) {
        const StereoFrame pc{c.pc, c.pc};
        const StereoFrame mic{c.mic, 0.0f};
        auto out = mix_audio_block(std::span<const StereoFrame>(&pc, 1), std::span<const StereoFrame>(&mic, 1));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], c.out) << c.pc << " + " << c.mic;
    }
    // Without a microphone block the PC sound goes alone.
    const StereoFrame pc{0.5f, -0.5f};
    auto out = mix_audio_block(std::span<const StereoFrame>(&pc, 1), {});
    EXPECT_EQ(out, (std::vector<int16_t>{16383, -16383}));
}

TEST(KeyMask, EveryOccurrenceIsHidden) {
    EXPECT_EQ(hide_key("a KEY b KEY", "KEY"), "a … b …");
    EXPECT_EQ(hide_key("rien", ""), "rien");
}

}  // namespace
}  // namespace tarvo
