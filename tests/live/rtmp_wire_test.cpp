#include "live/rtmp_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "live/rtmp_payloads.h"
#include "live_bytes.h"

namespace tarvo {
namespace {

using namespace test_bytes;

Bytes header0(int csid, uint32_t ts, uint32_t len, int type, uint32_t msid) {
    return bytes({csid, int(ts >> 16) & 0xFF, int(ts >> 8) & 0xFF, int(ts) & 0xFF, int(len >> 16) & 0xFF,
                  int(len >> 8) & 0xFF, int(len) & 0xFF, type, int(msid) & 0xFF, int(msid >> 8) & 0xFF,
                  int(msid >> 16) & 0xFF, int(msid >> 24) & 0xFF});
}

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

Bytes slice(const Bytes& b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

TEST(RtmpChunkWriter, LongPayloadIsCutWithContinuationHeaders) {
    const Bytes payload = pattern(10'000);
    const Bytes out = rtmp_chunk_message(3, 20, 0, 0, payload, 4096);
    const Bytes expected = header0(3, 0, 10'000, 20, 0) + slice(payload, 0, 4096) + bytes({0xC3}) +
                           slice(payload, 4096, 4096) + bytes({0xC3}) + slice(payload, 8192, 1808);
    EXPECT_EQ(out, expected);
}

TEST(RtmpChunkWriter, TimestampFieldAndItsExtendedForm) {
    struct Case {
        uint32_t ts;
        bool extended;
    };
    for (Case c : {Case{16'777'214, false}, Case{16'777'215, true}, Case{16'777'216, true}}) {
        const Bytes payload = pattern(300);
        const Bytes out = rtmp_chunk_message(6, 9, 1, c.ts, payload, 128);
        if (!c.extended) {
            EXPECT_EQ(slice(out, 0, 12), header0(6, c.ts, 300, 9, 1));
            EXPECT_EQ(out, header0(6, c.ts, 300, 9, 1) + slice(payload, 0, 128) + bytes({0xC6}) +
                               slice(payload, 128, 128) + bytes({0xC6}) + slice(payload, 256, 44));
            continue;
        }
        const Bytes ext = bytes({int(c.ts >> 24), int(c.ts >> 16) & 0xFF, int(c.ts >> 8) & 0xFF, int(c.ts) & 0xFF});
        const Bytes expected = header0(6, 0xFFFFFF, 300, 9, 1) + ext + slice(payload, 0, 128) + bytes({0xC6}) + ext +
                               slice(payload, 128, 128) + bytes({0xC6}) + ext + slice(payload, 256, 44);
        EXPECT_EQ(out, expected) << c.ts;
    }
    // 2^24 is FF FF FF then 01 00 00 00.
    const Bytes out = rtmp_chunk_message(6, 9, 1, 16'777'216, {}, 128);
    EXPECT_EQ(out, header0(6, 0xFFFFFF, 0, 9, 1) + bytes({0x01, 0x00, 0x00, 0x00}));
}

// A payload given in pieces is cut into the same chunks as in one piece,
// wherever the pieces end: before, on or across a chunk boundary, and with
// empty pieces between.
TEST(RtmpChunkWriter, PiecesAreCutLikeOnePayload) {
    const Bytes payload = pattern(300);
    const Bytes whole = rtmp_chunk_message(6, 9, 1, 16'777'300, payload, 128);
    for (std::vector<size_t> cuts : {std::vector<size_t>{0, 300}, {1, 300}, {127, 128, 129, 300}, {128, 256, 300},
                                     {5, 5, 5, 200, 300, 300}}) {
        std::vector<std::span<const uint8_t>> pieces;
        size_t from = 0;
        for (size_t to : cuts) {
            pieces.push_back(std::span<const uint8_t>(payload).subspan(from, to - from));
            from = to;
        }
        Bytes out = bytes({0xAA});  // added at the end of what is there
        rtmp_append_message(out, 6, 9, 1, 16'777'300, pieces, 128);
        EXPECT_EQ(out, bytes({0xAA}) + whole) << cuts.size();
    }
}

// A batch's messages reach the peer whole and in order, in one write each
// batch; the batch is empty again after it was sent.
TEST(RtmpChunkWriter, BatchSendsItsMessagesInOrder) {
    auto [a, b] = platform::connected_socket_pair();
    RtmpWriter writer(std::move(a));
    const Bytes video = pattern(5000);
    const Bytes aac = bytes({0x21, 0x10, 0x04});
    const std::span<const uint8_t> video_pieces[1] = {video};
    const std::span<const uint8_t> aac_pieces[2] = {std::span<const uint8_t>(kAacRawHeader), aac};
    MessageBatch batch;
    EXPECT_TRUE(batch.empty());
    batch.add(1, kChunkVideo, kMsgVideo, 40, video_pieces);
    batch.add(1, kChunkAudio, kMsgAudio, 21, aac_pieces);
    EXPECT_FALSE(batch.send(writer));
    EXPECT_TRUE(batch.empty());
    const Bytes expected = rtmp_chunk_message(kChunkVideo, kMsgVideo, 1, 40, video, 4096) +
                           rtmp_chunk_message(kChunkAudio, kMsgAudio, 1, 21, bytes({0xAF, 0x01}) + aac, 4096);
    auto got = recv_exact(b, expected.size());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, expected);

    // A batch that cannot be written gives the send error's text.
    writer.socket.shutdown_both();
    batch.add(1, kChunkVideo, kMsgVideo, 80, video_pieces);
    auto error = batch.send(writer);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("envoi vers Twitch impossible (", 0), 0u) << *error;
}

// The rule of a lost server, look by look: bytes that wait without a single
// acknowledgement for the stall time; acknowledgements that move on, or
// nothing waiting, keep the connection alive, and bytes written after an
// idle time wait from the look that first sees them.
TEST(DeliveryWatch, BytesWaitingWithoutAcknowledgementForTheStallTime) {
    struct Look {
        int ms;
        uint64_t acknowledged, unacknowledged;
        bool stalled;
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
    };
    const Case cases[] = {
        {"no acknowledgement", {{0, 0, 10, false}, {4'999, 0, 10, false}, {5'000, 0, 10, true}, {9'000, 0, 90, true}}},
        {"acknowledgements move on", {{0, 0, 10, false}, {4'000, 5, 10, false}, {8'000, 9, 10, false}, {12'000, 10, 3, false}}},
        {"an acknowledgement starts the wait again",
         {{0, 0, 10, false}, {4'000, 1, 10, false}, {8'999, 1, 10, false}, {9'000, 1, 10, true}}},
        {"nothing waiting", {{0, 7, 0, false}, {60'000, 7, 0, false}}},
        {"bytes written after an idle time", {{0, 7, 0, false}, {60'000, 7, 10, false}, {64'999, 7, 10, false},
                                              {65'000, 7, 10, true}}},
    };
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (const Case& c : cases) {
        DeliveryWatch watch(std::chrono::milliseconds(5'000));
        for (const Look& l : c.looks) {
            EXPECT_EQ(watch.stalled({l.acknowledged, l.unacknowledged}, start + std::chrono::milliseconds(l.ms)), l.stalled)
                << c.name << " at " << l.ms << " ms";
        }
    }
}

// A server end of a loopback connection that reads the first `take` bytes
// and then nothing more (its system still acknowledges what fits in its
// buffer), or then keeps reading 64 KB every tenth of a second (less would
// not reopen its window on the loopback, whose segments are 64 KB long).
class SlowServer {
public:
    SlowServer(TcpSocket socket, size_t take, bool trickle) : socket_(std::move(socket)) {
        thread_ = std::thread([this, take, trickle] {
            std::vector<uint8_t> buf(64 * 1024);
            size_t got = 0;
            while (got < take) {
                auto r = socket_.receive(std::span(buf.data(), std::min(buf.size(), take - got)));
                if (!r) return;
                got += *r;
            }
            stopped_at_ = std::chrono::steady_clock::now();
            stopped_ = true;
            while (trickle && !done_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (auto ready = socket_.wait_readable(std::chrono::milliseconds(0)); ready && *ready) {
                    if (!socket_.receive(buf)) return;
                }
            }
        });
    }
    ~SlowServer() {
        done_ = true;
        socket_.shutdown_both();  // a read still waiting ends
        thread_.join();
    }
    // When it took its share and stopped reading (or began to trickle).
    std::optional<std::chrono::steady_clock::time_point> stopped_at() const {
        if (!stopped_) return std::nullopt;
        return stopped_at_;
    }

private:
    TcpSocket socket_;
    std::atomic<bool> done_{false};
    std::atomic<bool> stopped_{false};
    std::chrono::steady_clock::time_point stopped_at_;
    std::thread thread_;
};

// Writes to a server that stops reading: the connection is lost once the
// server has acknowledged nothing for the stall time, while the system
// still has room for the writes (its buffers hold seconds of stream); a stop
// ends a write that waits for room at once; a server that keeps reading,
// however slowly, is never lost. A failed write leaves the writer torn.
TEST(RtmpWriterStall, AServerThatStopsAcknowledgingIsLostBeforeTheBuffersFill) {
    using namespace std::chrono;
    struct Case {
        const char* name;
        milliseconds stall;
        bool trickle;      // the server reads on, slowly
        size_t message;    // bytes of each write, one every 2 ms
        bool stop;         // raised once a write waits for room
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"stall", 700ms, false, 4'096, false, "la connexion n'accepte plus rien depuis 700 ms"},
        {"whole seconds", 1'000ms, false, 4'096, false, "la connexion n'accepte plus rien depuis 1 s"},
        {"stop", 60s, false, 1 << 20, true, "envoi annulé"},
        {"slow server", 700ms, true, 64 * 1024, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, server_end] = platform::connected_socket_pair();
        ASSERT_TRUE(client.valid());
        std::atomic<bool> stop{false};
        RtmpWriter writer(std::move(client), &stop, c.stall);
        SlowServer server(std::move(server_end), 256 * 1024, c.trickle);
        const Bytes message(c.message, 0x55);
        Result<void> sent;
        std::optional<steady_clock::time_point> stop_raised;
        std::thread stopper;
        // A server that reads on is written to for three stall times; a
        // stalled one until the write fails, or until the buffers are full
        // without a failure, the wrong outcome.
        const auto run_until = steady_clock::now() + (c.error ? 60s : 3 * c.stall);
        bool full = false;
        while (sent.ok() && !full && steady_clock::now() < run_until) {
            if (c.stop && server.stopped_at() && !stopper.joinable()) {
                // Raised while the next writes wait for room.
                stopper = std::thread([&] {
                    std::this_thread::sleep_for(200ms);
                    stop_raised = steady_clock::now();
                    stop = true;
                });
            }
            sent = writer_send(writer, message);
            if (c.stop) continue;
            auto room = writer.socket.wait_writable(0ms);
            full = c.error && room && !*room;
            std::this_thread::sleep_for(2ms);
        }
        const auto failed_at = steady_clock::now();
        if (stopper.joinable()) stopper.join();
        if (!c.error) {
            EXPECT_TRUE(sent.ok()) << sent.error().text();
            EXPECT_FALSE(writer.torn);
            continue;
        }
        ASSERT_FALSE(sent.ok()) << (full ? "the buffers filled before the loss showed" : "never lost");
        EXPECT_EQ(sent.error().text(), *c.error);
        EXPECT_TRUE(writer.torn);
        if (c.stop) {
            ASSERT_TRUE(stop_raised);
            EXPECT_LT(failed_at - *stop_raised, 1s);
            continue;
        }
        EXPECT_EQ(sent.error().kind, platform::ErrorKind::TimedOut);
        ASSERT_TRUE(server.stopped_at());
        EXPECT_GE(failed_at - *server.stopped_at(), c.stall);
        // The system would still have taken more: the loss was seen from the
        // acknowledgements, not from a full buffer.
        auto room = writer.socket.wait_writable(0ms);
        ASSERT_TRUE(room) << room.error().text();
        EXPECT_TRUE(*room);
    }
}

TEST(RtmpChunkWriter, MessageStreamIdIsLittleEndian) {
    const Bytes out = rtmp_chunk_message(4, 20, 0x01020304, 0, {}, 4096);
    EXPECT_EQ(slice(out, 8, 4), bytes({0x04, 0x03, 0x02, 0x01}));
}

// Reads what a peer wrote on the other end of a socket pair.
struct Pair {
    Pair() {
        auto [a, b] = platform::connected_socket_pair();
        reader = std::make_unique<ChunkReader>(std::move(a));
        peer = std::move(b);
    }
    void write(const Bytes& b) { ASSERT_TRUE(peer.send_all(b).ok()); }
    RtmpMessage read() {
        auto r = rtmp_read_message(*reader);
        if (!r) {
            ADD_FAILURE() << r.error().text();
            return {};
        }
        return *std::move(r);
    }
    std::unique_ptr<ChunkReader> reader;
    TcpSocket peer;
};

TEST(RtmpChunkReader, EveryHeaderFormAndChunkStreamIdForm) {
    Pair p;
    const Bytes a = pattern(200);
    // Format 0 on chunk stream 70 (two-byte basic header), split at 128 with a format 3 continuation.
    p.write(bytes({0x00, 70 - 64}) + slice(header0(0, 5, 200, 20, 0), 1, 11) + slice(a, 0, 128) + bytes({0xC0, 6}) +
            slice(a, 128, 72));
    RtmpMessage m = p.read();
    EXPECT_EQ(m.type, 20);
    EXPECT_EQ(m.payload, a);
    // Format 1 on chunk stream 400 (three-byte basic header): new length and type.
    p.write(bytes({0x41, 0x50, 0x01, 0, 0, 1, 0, 0, 3, 18}) + bytes({1, 2, 3}));
    m = p.read();
    EXPECT_EQ(m.type, 18);
    EXPECT_EQ(m.payload, bytes({1, 2, 3}));
    // Format 2 on the same stream keeps length and type.
    p.write(bytes({0x81, 0x50, 0x01, 0, 0, 1}) + bytes({4, 5, 6}));
    m = p.read();
    EXPECT_EQ(m.type, 18);
    EXPECT_EQ(m.payload, bytes({4, 5, 6}));
    // Format 3 starting a new message of the same length and type.
    p.write(bytes({0xC1, 0x50, 0x01}) + bytes({7, 8, 9}));
    m = p.read();
    EXPECT_EQ(m.payload, bytes({7, 8, 9}));
    // Format 0 with an extended timestamp: the 4 extra bytes are skipped.
    p.write(header0(5, 0xFFFFFF, 2, 8, 1) + bytes({0x01, 0x00, 0x00, 0x00}) + bytes({0xAF, 0x01}));
    m = p.read();
    EXPECT_EQ(m.type, 8);
    EXPECT_EQ(m.payload, bytes({0xAF, 0x01}));
}

TEST(RtmpChunkReader, InterleavedChunkStreamsKeepTheirOwnPartialMessages) {
    Pair p;
    const Bytes a = pattern(200);
    const Bytes b = pattern(150);
    p.write(header0(3, 0, 200, 20, 0) + slice(a, 0, 128) + header0(4, 0, 150, 20, 1) + slice(b, 0, 128) +
            bytes({0xC3}) + slice(a, 128, 72) + bytes({0xC4}) + slice(b, 128, 22));
    EXPECT_EQ(p.read().payload, a);
    EXPECT_EQ(p.read().payload, b);
}

TEST(RtmpChunkReader, SetChunkSizeTakesEffect) {
    struct Case {
        Bytes payload;
        uint32_t size;
    };
    for (const Case& c : {Case{bytes({0x80, 0x00, 0x10, 0x00}), 4096}, Case{bytes({0, 0, 0, 0}), 1},
                          Case{bytes({0x00, 0x00, 0x01, 0x00}), 256}}) {
        Pair p;
        p.write(header0(2, 0, 4, 1, 0) + c.payload);
        EXPECT_EQ(p.read().type, 1);
        EXPECT_EQ(p.reader->chunk_size, c.size);
    }
    // The next message then comes in chunks of the new size.
    Pair p;
    p.write(header0(2, 0, 4, 1, 0) + bytes({0, 0, 1, 0}));
    p.read();
    const Bytes a = pattern(300);
    p.write(header0(3, 0, 300, 20, 0) + slice(a, 0, 256) + bytes({0xC3}) + slice(a, 256, 44));
    EXPECT_EQ(p.read().payload, a);
}

TEST(RtmpChunkReader, ServerCannotMakeItHoldUnboundedMemory) {
    {
        Pair p;
        p.write(header0(3, 0, 0xFFFFFF, 20, 0));
        auto r = rtmp_read_message(*p.reader);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "message du serveur trop long (16777215 octets)");
    }
    {
        // Many chunk streams, each with a message just below the bound, left unfinished.
        Pair p;
        p.write(header0(2, 0, 4, 1, 0) + bytes({0x00, 0x01, 0x00, 0x00}));  // chunk size 65,536
        p.read();
        std::thread writer([&] {
            const Bytes chunk = pattern(65'536);
            for (int cs = 3; cs < 3 + 20; ++cs) {
                if (!p.peer.send_all(header0(cs, 0, 1'000'000, 20, 0) + chunk).ok()) return;
            }
        });
        auto r = rtmp_read_message(*p.reader);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("trop long"), std::string::npos);
        p.reader->socket.shutdown_both();
        writer.join();
    }
}

TEST(RtmpChunkReader, ClosedConnectionIsEndOfStream) {
    Pair p;
    p.write(bytes({0x03, 0, 0}));
    p.peer.close();
    auto r = rtmp_read_message(*p.reader);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, platform::ErrorKind::EndOfStream);
}

TEST(RtmpRecvExact, GathersPartialReads) {
    auto [a, b] = platform::connected_socket_pair();
    std::thread writer([&b = b] {
        for (int i = 0; i < 10; ++i) {
            (void)b.send_all(bytes({i}));
            std::this_thread::yield();
        }
    });
    auto r = recv_exact(a, 10);
    writer.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(recv_exact(a, 0).value().empty());
}

struct WriterPair {
    WriterPair() {
        auto [a, b] = platform::connected_socket_pair();
        auto [c, d] = platform::connected_socket_pair();
        reader = std::make_unique<ChunkReader>(std::move(a));
        server_out = std::move(b);
        writer = std::make_shared<RtmpWriter>(std::move(c));
        server_in = std::make_unique<ChunkReader>(std::move(d));
    }
    std::unique_ptr<ChunkReader> reader;  // what the server sends us
    TcpSocket server_out;
    SharedWriter writer;                      // what we send
    std::unique_ptr<ChunkReader> server_in;  // the server's side of it
};

Bytes command(std::initializer_list<AmfValue> values) {
    Bytes payload = amf_encode_values(values);
    return rtmp_chunk_message(3, 20, 0, 0, payload, 128);
}

TEST(RtmpWaitResult, AnswersPingsSkipsOthersAndReturnsTheMatchingResult) {
    WriterPair w;
    Bytes stream = header0(2, 0, 6, 4, 0) + bytes({0x00, 0x06, 0x12, 0x34, 0x56, 0x78}) +
                   command({AmfValue("onBWDone"), AmfValue(0.0), AmfValue(AmfNull{})}) +
                   command({AmfValue("_result"), AmfValue(3.0), AmfValue(AmfNull{})}) +
                   command({AmfValue("_result"), AmfValue(4.0), AmfValue(AmfNull{}), AmfValue(7.0)});
    ASSERT_TRUE(w.server_out.send_all(stream).ok());
    auto r = rtmp_wait_result(*w.reader, *w.writer, 4);
    ASSERT_TRUE(std::holds_alternative<std::vector<AmfDecoded>>(r)) << std::get<std::string>(r);
    auto& values = std::get<std::vector<AmfDecoded>>(r);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(*values[3].number(), 7.0);
    // The pong went out on chunk stream 2.
    auto pong = rtmp_read_message(*w.server_in);
    ASSERT_TRUE(pong) << pong.error().text();
    EXPECT_EQ(pong->type, 4);
    EXPECT_EQ(pong->payload, bytes({0x00, 0x07, 0x12, 0x34, 0x56, 0x78}));
}

TEST(RtmpWaitResult, ErrorsBecomeTheirTexts) {
    struct Case {
        Bytes stream;
        std::string text;
    };
    const Case cases[] = {
        {command({AmfValue("_error"), AmfValue(1.0), AmfValue(AmfNull{})}), "Twitch refuse la connexion"},
        {command({AmfValue("_error"), AmfValue(1.0), AmfValue(AmfNull{}),
                  AmfValue(AmfObject{{{"description", AmfValue("  Application not found ")}}})}),
         "Twitch refuse la connexion   Application not found"},  // only the ends are trimmed
        {command({AmfValue("_error"), AmfValue(1.0), AmfValue(AmfNull{}), AmfValue("not an object")}),
         "Twitch refuse la connexion"},
    };
    for (const Case& c : cases) {
        WriterPair w;
        ASSERT_TRUE(w.server_out.send_all(c.stream).ok());
        auto r = rtmp_wait_result(*w.reader, *w.writer, 1);
        ASSERT_TRUE(std::holds_alternative<std::string>(r));
        EXPECT_EQ(std::get<std::string>(r), c.text);
    }
    // A server that closes: the read error's text in parentheses.
    WriterPair w;
    w.server_out.close();
    auto r = rtmp_wait_result(*w.reader, *w.writer, 1);
    EXPECT_EQ(std::get<std::string>(r), "Twitch ne répond pas (fin de connexion inattendue)");
}

TEST(RtmpSaturate, NumbersToUnsigned) {
    EXPECT_EQ(saturate_u32(-5.0), 0u);
    EXPECT_EQ(saturate_u32(1e12), 4'294'967'295u);
    EXPECT_EQ(saturate_u32(std::nan("")), 0u);
    EXPECT_EQ(saturate_u32(7.9), 7u);
}

TEST(RtmpReaderThread, AnswersPingsAndReportsTheCut) {
    WriterPair w;
    auto slot = std::make_shared<ErrorSlot>();
    std::thread t(rtmp_reader_thread, std::move(*w.reader), w.writer, slot);
    ASSERT_TRUE(w.server_out.send_all(header0(2, 0, 6, 4, 0) + bytes({0x00, 0x06, 0, 0, 0, 9})).ok());
    auto pong = rtmp_read_message(*w.server_in);
    ASSERT_TRUE(pong) << pong.error().text();
    EXPECT_EQ(pong->payload, bytes({0x00, 0x07, 0, 0, 0, 9}));
    w.server_out.close();
    t.join();
    EXPECT_EQ(slot->snapshot(), "Twitch a coupé la connexion (fin de connexion inattendue)");
}

TEST(RtmpClose, SaysDeleteStreamAndJoinsTheReader) {
    auto [a, b] = platform::connected_socket_pair();
    auto dup = a.duplicate().value();
    auto server = std::make_unique<ChunkReader>(std::move(b));
    RtmpPublisher publisher;
    publisher.writer = std::make_shared<RtmpWriter>(std::move(dup));
    publisher.error = std::make_shared<ErrorSlot>();
    publisher.stream_id = 5;
    publisher.reader = std::thread(rtmp_reader_thread, ChunkReader(std::move(a)), publisher.writer, publisher.error);
    close_rtmp_publisher(std::move(publisher));
    auto m = rtmp_read_message(*server);
    ASSERT_TRUE(m) << m.error().text();
    auto values = amf_decode_all(m->payload);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(*values[0].string(), "deleteStream");
    EXPECT_EQ(*values[1].number(), 6.0);
    EXPECT_EQ(*values[3].number(), 5.0);
}

TEST(AnnexB, SplitsOnStartCodes) {
    const Bytes in = bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 0, 0});
    auto units = split_annexb(in);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), bytes({0x67, 1, 2}));
    EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), bytes({0x68, 3}));
    EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), bytes({0x65, 4, 5}));
    EXPECT_TRUE(split_annexb(bytes({1, 2, 3, 4})).empty());
    EXPECT_TRUE(split_annexb(bytes({0, 0, 1, 0, 0, 1})).empty());
    // Bytes before the first start code are ignored.
    const Bytes leading = bytes({9, 9, 0, 0, 1, 0x09, 0xF0});
    auto lead = split_annexb(leading);
    ASSERT_EQ(lead.size(), 1u);
    EXPECT_EQ(lead[0][0], 0x09);
}

// Ones that are not the end of a start code, start codes that overlap or
// touch, and a start code at the very end.
TEST(AnnexB, OnlyZeroZeroOneStartsAUnit) {
    struct Case {
        Bytes in;
        std::vector<Bytes> units;
    };
    const Case cases[] = {
        {bytes({0, 0, 1, 0x41, 1, 0, 1, 1, 0, 2, 1}), {bytes({0x41, 1, 0, 1, 1, 0, 2, 1})}},
        {bytes({0, 0, 0, 0, 1, 0x41, 0, 0, 0, 0, 0, 1, 0x42}), {bytes({0x41}), bytes({0x42})}},
        {bytes({0, 0, 1, 0, 0, 1, 0x41, 0, 0, 1, 0x42, 0, 0, 1}), {bytes({0x41}), bytes({0x42})}},
        {bytes({1, 0, 0, 1, 0x41, 0, 0, 2, 0, 0}), {bytes({0x41, 0, 0, 2})}},
        {bytes({0, 1, 0, 0}), {}},
        {bytes({0, 0}), {}},
    };
    std::vector<std::span<const uint8_t>> reused = {std::span<const uint8_t>(cases[0].in)};  // emptied first
    for (const Case& c : cases) {
        split_annexb(c.in, reused);
        std::vector<Bytes> got;
        for (auto u : reused) got.emplace_back(u.begin(), u.end());
        EXPECT_EQ(got, c.units) << ::testing::PrintToString(c.in);
    }
}

TEST(FlvPayloads, SequenceHeadersAndFrames) {
    const Bytes sps = bytes({0x67, 0x64, 0x00, 0x1F, 0xAC});
    const Bytes pps = bytes({0x68, 0xEE, 0x3C});
    EXPECT_EQ(avc_sequence_header(sps, pps), bytes({0x17, 0x00, 0, 0, 0, 0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x05}) +
                                                 sps + bytes({0x01, 0x00, 0x03}) + pps);
    const Bytes u1 = bytes({0x65, 1, 2});
    const Bytes u2 = bytes({0x06, 9});
    std::vector<std::span<const uint8_t>> units{u1, u2};
    EXPECT_EQ(video_frame_payload(true, units),
              bytes({0x17, 0x01, 0, 0, 0, 0, 0, 0, 3, 0x65, 1, 2, 0, 0, 0, 2, 0x06, 9}));
    EXPECT_EQ(video_frame_payload(false, units)[0], 0x27);
}

TEST(FlvPayloads, MetadataNamesTheStream) {
    const Bytes p = metadata_payload(1280, 720, 60, 4'500'999);
    auto values = amf_decode_all(p);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(*values[0].string(), "@setDataFrame");
    EXPECT_EQ(*values[1].string(), "onMetaData");
    struct Case {
        const char* key;
        double value;
    };
    for (Case c : {Case{"width", 1280}, Case{"height", 720}, Case{"framerate", 60}, Case{"videocodecid", 7},
                   Case{"videodatarate", 4500}, Case{"audiocodecid", 10}, Case{"audiodatarate", 160},
                   Case{"audiosamplerate", 48000}, Case{"audiosamplesize", 16}}) {
        const AmfDecoded* v = amf_object_get(values[2], c.key);
        ASSERT_TRUE(v && v->number()) << c.key;
        EXPECT_EQ(*v->number(), c.value) << c.key;
    }
    EXPECT_EQ(*amf_object_get(values[2], "encoder")->string(), "Tarvo Studio 1.7.1");
    // The array announces its 11 entries, in the order the server's players expect.
    const Bytes head = bytes({0x08, 0, 0, 0, 0x0B, 0x00, 0x05}) + text("width");
    EXPECT_NE(std::search(p.begin(), p.end(), head.begin(), head.end()), p.end());
}

}  // namespace
}  // namespace tarvo
