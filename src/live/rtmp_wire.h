// The client side of RTMP as far as publishing one stream needs it: the chunk
// writer and reader, the shared writer and the reader thread of a connection
// with its error slot, command results, ping answers and the orderly close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/guarded.h"
#include "live/amf0.h"
#include "platform/tcp_socket.h"

namespace tarvo {

using platform::PlatformError;
using platform::Result;
using platform::TcpSocket;

// Chunk streams of the publisher.
inline constexpr uint8_t kChunkControl = 2;
inline constexpr uint8_t kChunkCommand = 3;
inline constexpr uint8_t kChunkPublish = 4;
inline constexpr uint8_t kChunkAudio = 5;
inline constexpr uint8_t kChunkVideo = 6;

// Message types.
inline constexpr uint8_t kMsgSetChunkSize = 1;
inline constexpr uint8_t kMsgUserControl = 4;
inline constexpr uint8_t kMsgAudio = 8;
inline constexpr uint8_t kMsgVideo = 9;
inline constexpr uint8_t kMsgData = 18;
inline constexpr uint8_t kMsgCommand = 20;

inline constexpr uint32_t kDefaultChunkSize = 128;
inline constexpr uint32_t kPublishChunkSize = 4'096;

// A publisher only receives small control and command messages: one incoming
// message, and every partial message kept at once, stay below this.
inline constexpr size_t kMaxInboundBytes = 1 << 20;

// A message's payload given as consecutive pieces, so that media payloads
// need not be copied into one buffer before they are cut into chunks.
using PayloadPieces = std::span<const std::span<const uint8_t>>;

// One whole message with type-0 and type-3 chunk headers, in one buffer.
std::vector<uint8_t> rtmp_chunk_message(uint8_t chunk_stream, uint8_t type, uint32_t message_stream, uint32_t timestamp,
                                        std::span<const uint8_t> payload, uint32_t chunk_size);
// The same added at the end of `out`.
void rtmp_append_message(std::vector<uint8_t>& out, uint8_t chunk_stream, uint8_t type, uint32_t message_stream,
                         uint32_t timestamp, PayloadPieces payload, uint32_t chunk_size);
// The same, written with one call that writes it all.
Result<void> rtmp_write_message(TcpSocket& socket, uint8_t chunk_stream, uint8_t type, uint32_t message_stream,
                                uint32_t timestamp, std::span<const uint8_t> payload, uint32_t chunk_size);

// How long reads may take while a connection is being set up: a deadline for
// the bytes to arrive, and a stop flag that ends the wait. The default sets
// neither, and reads block up to the socket's own time-out.
struct ReadLimit {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const std::atomic<bool>* stop = nullptr;

    bool bounded() const { return stop || deadline != std::chrono::steady_clock::time_point::max(); }
    bool passed() const { return std::chrono::steady_clock::now() >= deadline; }
};

// Exactly n bytes, or the error of the read that failed. Within a bounded
// limit, bytes that trickle in do not keep the read going past the deadline
// (the system's time-out error) nor past a stop ("arrêt demandé").
Result<std::vector<uint8_t>> recv_exact(TcpSocket& socket, size_t n, const ReadLimit& limit = {});

struct RtmpMessage {
    std::vector<uint8_t> payload;
    uint8_t type = 0;
};

struct ChunkHeader {
    uint32_t length = 0;
    uint8_t type = 0;
    bool extended = false;
};

// What the reader keeps between chunks: the peer's chunk size, the last
// header and the bytes so far of each chunk stream.
struct ChunkState {
    uint32_t chunk_size = kDefaultChunkSize;
    std::map<uint32_t, ChunkHeader> headers;
    std::map<uint32_t, std::vector<uint8_t>> partial;
};

struct ChunkReader : ChunkState {
    explicit ChunkReader(TcpSocket s) : socket(std::move(s)) {}
    TcpSocket socket;
    ReadLimit limit;  // what every read of a message obeys
};

// Exactly n bytes from the peer, or why they could not come.
using ChunkBytes = std::function<Result<std::vector<uint8_t>>(size_t n)>;

// The next whole message from the chunks that `next` gives.
Result<RtmpMessage> rtmp_read_chunks(ChunkState& state, const ChunkBytes& next);

// The next complete message; a Set Chunk Size takes effect here. A message
// longer than kMaxInboundBytes, or partial messages beyond it in total, fail.
Result<RtmpMessage> rtmp_read_message(ChunkReader& reader);

// A connection whose server has acknowledged nothing of the bytes waiting
// for it for this long is lost, even though the system still holds it open
// and its buffers still take writes (they hold seconds of stream).
inline constexpr std::chrono::milliseconds kSendStall{5'000};
// On closing, how long the bytes still queued get to reach the server
// before the connection is reset.
inline constexpr std::chrono::milliseconds kCloseGrace{250};

// Whether the server still takes what is written, from one look at the
// connection's delivery to the next: it does while its acknowledgements move
// on or nothing waits for one; it has stalled once bytes have waited for
// `stall` without a single acknowledgement.
class DeliveryWatch {
public:
    explicit DeliveryWatch(std::chrono::milliseconds stall = kSendStall) : stall_(stall) {}
    bool stalled(const platform::TcpDelivery& delivery, std::chrono::steady_clock::time_point now);
    std::chrono::milliseconds stall() const { return stall_; }

private:
    std::chrono::milliseconds stall_;
    std::optional<platform::TcpDelivery> last_;
    std::chrono::steady_clock::time_point since_;  // the last look that saw progress
};

// The writing handle of a connection; every message after connect goes out
// under its lock, whole, through writer_send.
struct RtmpWriter {
    explicit RtmpWriter(TcpSocket s, const std::atomic<bool>* stop_flag = nullptr,
                        std::chrono::milliseconds stall = kSendStall)
        : socket(std::move(s)), stop(stop_flag), watch(stall) {}
    std::mutex mutex;
    TcpSocket socket;
    std::vector<uint8_t> wire;  // the bytes of the message being written, reused from one message to the next
    const std::atomic<bool>* stop;  // the stream's stop flag: a raised flag ends a write at once
    DeliveryWatch watch;            // looked at after every write and while a write waits for room
    bool torn = false;              // a write failed, perhaps halfway through a message
};

// Writes the bytes, the writer lock held. Fails once the server has stalled
// ("la connexion n'accepte plus rien depuis 5 s"), also when the system
// still took the bytes, and at once on a stop ("envoi annulé"); a failure
// marks the writer torn.
Result<void> writer_send(RtmpWriter& writer, std::span<const uint8_t> bytes);
using SharedWriter = std::shared_ptr<RtmpWriter>;

// The reader thread's reason to end, once it has one.
using ErrorSlot = Guarded<std::optional<std::string>>;
using SharedErrorSlot = std::shared_ptr<ErrorSlot>;

// Answers a ping request (user control 6) with its pong; ignores the rest.
void rtmp_answer_ping(RtmpWriter& writer, const RtmpMessage& message);

// The values of the `_result` of `transaction`, waiting at most 10 s (and
// never past the reader's own deadline).
std::variant<std::vector<AmfDecoded>, std::string> rtmp_wait_result(ChunkReader& reader, RtmpWriter& writer,
                                                                      uint32_t transaction);

// One message with chunk size 4,096 under the writer lock;
// "envoi vers Twitch impossible ({})" on failure.
std::optional<std::string> rtmp_send_message(RtmpWriter& writer, uint32_t message_stream, uint8_t chunk_stream,
                                             uint8_t type, uint32_t timestamp, std::span<const uint8_t> payload);
std::optional<std::string> rtmp_send_message(RtmpWriter& writer, uint32_t message_stream, uint8_t chunk_stream,
                                             uint8_t type, uint32_t timestamp, PayloadPieces payload);

// Whole messages gathered for one write (chunk size 4,096): the media of one
// round of the pump leave together, in the order they were added.
class MessageBatch {
public:
    void add(uint32_t message_stream, uint8_t chunk_stream, uint8_t type, uint32_t timestamp, PayloadPieces payload) {
        rtmp_append_message(bytes_, chunk_stream, type, message_stream, timestamp, payload, kPublishChunkSize);
    }
    bool empty() const { return bytes_.empty(); }
    // Writes what was gathered in one call under the writer lock and empties
    // the batch; "envoi vers Twitch impossible ({})" on failure.
    std::optional<std::string> send(RtmpWriter& writer);

private:
    std::vector<uint8_t> bytes_;  // its capacity is kept from one batch to the next
};

// Number to unsigned 32-bit with saturation (negative and NaN → 0).
uint32_t saturate_u32(double v);

// Reads and drops messages (answering pings) until a read fails, then stores
// "Twitch a coupé la connexion ({})" in the slot.
void rtmp_reader_thread(ChunkReader reader, SharedWriter writer, SharedErrorSlot error);

struct RtmpPublisher {
    SharedWriter writer;
    SharedErrorSlot error;
    std::thread reader;
    uint32_t stream_id = 1;
};

// deleteStream (unless a write broke off or there is no room for it),
// shutdown, the reader thread joined, then the socket closed within
// kCloseGrace: a server that stopped reading gets a reset rather than
// keeping the connection.
void close_rtmp_publisher(RtmpPublisher publisher);

}  // namespace tarvo
