/*
 * Builds and parses RTMP chunk streams for a publishing client. Outgoing messages are cut into one
 * full-header chunk followed by one-byte continuation chunks, either into a fresh buffer or
 * appended to a reused one, and go out through writer_send under the writer's mutex. writer_send
 * watches the peer's acknowledgements through DeliveryWatch and marks the writer torn on any
 * failure. Incoming chunks are reassembled per chunk stream by rtmp_read_chunks from a ChunkState,
 * fed by recv_exact, which obeys the reader's ReadLimit. The reader thread and rtmp_wait_result
 * both answer pings through the shared writer, and close_rtmp_publisher ends it all in a fixed
 * order.
 */
#include "live/rtmp_wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/utf8_text.h"

namespace tarvo {

namespace {

// Appends the low n bytes of v, most significant first: v 0x010203 with n 3 appends 01 02 03.
void put_be(std::vector<uint8_t>& out, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads the bytes as one big-endian number; the callers pass 3 or 4 bytes.
uint32_t be(std::span<const uint8_t> b) {
    uint32_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return v;
}

// Writes the bytes if the system finds room for them within `grace`.
Result<void> send_within(TcpSocket& socket, std::span<const uint8_t> bytes, std::chrono::milliseconds grace) {
    using namespace std::chrono;
    // The end is fixed once, so each partial send does not restart the grace period.
    const auto end = steady_clock::now() + grace;
    size_t done = 0;
    for (;;) {
        auto took = socket.send_some(bytes.subspan(done));
        if (!took) return took.error();
        done += *took;
        if (done == bytes.size()) return {};
        // Rounding up turns a remainder of 0.3 ms into a 1 ms wait instead of a zero wait, so only
        // a truly spent grace ends with the time-out.
        const auto left = ceil<milliseconds>(end - steady_clock::now());
        if (left.count() <= 0) return PlatformError::from_errno(ETIMEDOUT);
        if (auto room = socket.wait_writable(left); !room) return room.error();
    }
}

PlatformError too_long_error(size_t n) {
    return PlatformError::plain("message du serveur trop long (" + std::to_string(n) + " octets)");
}

}  // namespace

void rtmp_append_message(std::vector<uint8_t>& out, uint8_t chunk_stream, uint8_t type, uint32_t message_stream,
                         uint32_t timestamp, PayloadPieces payload, uint32_t chunk_size) {
    // A zero chunk size would divide by zero below and leave no room in any chunk, so it is
    // clamped to 1.
    if (chunk_size == 0) chunk_size = 1;
    size_t length = 0;
    for (auto piece : payload) length += piece.size();
    // Timestamps from 0xFFFFFF up are sent as that marker plus a 4-byte extended field, which
    // every continuation chunk repeats.
    const bool extended = timestamp >= 0xFFFFFF;
    // Counts continuation headers: length 10000 at chunk size 4096 gives 9999 / 4096 = 2, so the
    // chunks carry 4096, 4096 and 1808 bytes.
    const size_t boundaries = length == 0 ? 0 : (length - 1) / chunk_size;
    // Each continuation costs 1 byte, or 5 with the extended timestamp; the 16 covers the 12-byte
    // first header and its 4-byte extension.
    const size_t need = out.size() + length + (extended ? 5 : 1) * boundaries + 16;
    // Growing to at least twice the capacity keeps repeated appends into a batch from reallocating
    // each time.
    if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
    // Format 0 (top two bits zero) carries the full header; only the one-byte chunk stream id form
    // is written, so the id is masked to 6 bits.
    out.push_back(chunk_stream & 0x3F);
    put_be(out, extended ? 0xFFFFFF : timestamp, 3);
    put_be(out, static_cast<uint32_t>(length), 3);
    out.push_back(type);
    // The message stream id is the one header field written little-endian.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(message_stream >> (8 * i)));
    if (extended) put_be(out, timestamp, 4);
    size_t room = chunk_size;  // payload bytes the current chunk still takes
    for (auto piece : payload) {
        while (!piece.empty()) {
            // A new chunk starts only when the last one is full, so chunk boundaries depend on the
            // total length alone, not on where one piece ends and the next begins.
            if (room == 0) {
                // Format 3 (0xC0) repeats nothing of the header; the receiver reuses the one of
                // the first chunk.
                out.push_back(static_cast<uint8_t>(0xC0 | (chunk_stream & 0x3F)));
                if (extended) put_be(out, timestamp, 4);
                room = chunk_size;
            }
            const size_t n = std::min(room, piece.size());
            out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
            piece = piece.subspan(n);
            room -= n;
        }
    }
}

std::vector<uint8_t> rtmp_chunk_message(uint8_t chunk_stream, uint8_t type, uint32_t message_stream, uint32_t timestamp,
                                        std::span<const uint8_t> payload, uint32_t chunk_size) {
    std::vector<uint8_t> out;
    rtmp_append_message(out, chunk_stream, type, message_stream, timestamp, PayloadPieces(&payload, 1), chunk_size);
    return out;
}

Result<void> rtmp_write_message(TcpSocket& socket, uint8_t chunk_stream, uint8_t type, uint32_t message_stream,
                                uint32_t timestamp, std::span<const uint8_t> payload, uint32_t chunk_size) {
    // The whole message is built first and handed over in one call.
    return socket.send_all(rtmp_chunk_message(chunk_stream, type, message_stream, timestamp, payload, chunk_size));
}

Result<std::vector<uint8_t>> recv_exact(TcpSocket& socket, size_t n, const ReadLimit& limit) {
    using namespace std::chrono;
    // The buffer is sized up front and filled in place, so each receive asks only for the bytes
    // still missing.
    std::vector<uint8_t> out(n);
    size_t got = 0;
    while (got < n) {
        // Within a limit, each receive waits for data in slices of at most
        // 100 ms, looking at the stop flag and the deadline in between.
        while (limit.bounded()) {
            if (limit.stop && limit.stop->load()) return PlatformError::plain("arrêt demandé");
            // The time-out comes only once the deadline has passed, as the
            // caller's own look at it (ReadLimit::passed) sees it, so the
            // last wait is rounded up to the next millisecond.
            const auto now = steady_clock::now();
            if (now >= limit.deadline) return PlatformError::from_errno(ETIMEDOUT);
            const auto left = ceil<milliseconds>(limit.deadline - now);
            auto ready = socket.wait_readable(std::min(left, milliseconds(100)));
            if (!ready) return ready.error();
            // True means data is waiting; false means the slice ran out, and the stop flag and
            // deadline are looked at again.
            if (*ready) break;
        }
        // With an unbounded limit the waiting loop is skipped and the receive itself blocks.
        auto r = socket.receive(std::span<uint8_t>(out.data() + got, n - got));
        if (!r) return r.error();
        got += *r;
    }
    return out;
}

Result<RtmpMessage> rtmp_read_message(ChunkReader& reader) {
    // The lambda reads reader.limit at each call, so a limit that rtmp_wait_result tightens
    // applies to every chunk read meanwhile.
    return rtmp_read_chunks(reader, [&reader](size_t n) { return recv_exact(reader.socket, n, reader.limit); });
}

Result<RtmpMessage> rtmp_read_chunks(ChunkState& reader, const ChunkBytes& next) {
    for (;;) {
        auto first = next(1);
        if (!first) return first.error();
        const uint8_t b0 = (*first)[0];
        // The top two bits give the header format, the low six the chunk stream id; ids 0 and 1
        // escape to longer forms.
        const uint8_t format = b0 >> 6;
        uint32_t id = b0 & 0x3F;
        if (id == 0) {
            auto more = next(1);
            if (!more) return more.error();
            // One more byte: ids 64 to 319.
            id = 64 + (*more)[0];
        } else if (id == 1) {
            auto more = next(2);
            if (!more) return more.error();
            const auto& m = *more;
            // Two more bytes, low byte first: 0x10 then 0x01 give 64 + 0x0110 = 336.
            id = 64 + (m[0] | (static_cast<uint32_t>(m[1]) << 8));
        }
        ChunkHeader header;
        // Formats 1 to 3 leave fields out, which keep the values last seen on the same chunk
        // stream; a stream seen for the first time starts from zeroes.
        if (auto it = reader.headers.find(id); it != reader.headers.end()) header = it->second;
        // Header bytes after the basic header for formats 0, 1, 2 and 3.
        static constexpr size_t kHeaderSize[4] = {11, 7, 3, 0};
        if (kHeaderSize[format] > 0) {
            auto h = next(kHeaderSize[format]);
            if (!h) return h.error();
            const auto& hb = *h;
            // Only whether the timestamp field holds the 0xFFFFFF marker is kept; format 3 keeps
            // the earlier flag, so continuation chunks of such a message also read their 4 bytes.
            header.extended = hb[0] == 0xFF && hb[1] == 0xFF && hb[2] == 0xFF;
            if (format <= 1) {
                header.length = be(std::span<const uint8_t>(hb).subspan(3, 3));
                header.type = hb[6];
            }
        }
        if (header.extended) {
            auto ext = next(4);
            // The extended timestamp is read only to stay aligned on the chunk; its value is
            // dropped.
            if (!ext) return ext.error();
        }
        reader.headers[id] = header;
        // The length is checked before any body byte is read.
        if (header.length > kMaxInboundBytes) return too_long_error(header.length);

        std::vector<uint8_t>& part = reader.partial[id];
        // Never negative: if a later header gives a length shorter than the bytes already held,
        // nothing more is read and the message completes at once.
        const size_t missing = header.length > part.size() ? header.length - part.size() : 0;
        // One chunk carries at most the peer's chunk size: length 300 at size 128 comes as 128,
        // 128 and 44, one per turn of the loop.
        const size_t n = std::min<size_t>(reader.chunk_size, missing);
        if (n > 0) {
            size_t held = 0;
            // The sum covers every chunk stream, so interleaved partial messages cannot together
            // grow past the limit.
            for (const auto& [other, bytes] : reader.partial) held += bytes.size();
            if (held + n > kMaxInboundBytes) return too_long_error(held + n);
            auto body = next(n);
            if (!body) return body.error();
            const auto& bb = *body;
            part.insert(part.end(), bb.begin(), bb.end());
        }
        // A zero-length message completes without reading a body.
        if (part.size() >= header.length) {
            RtmpMessage message{std::move(part), header.type};
            // Removing the entry lets the next message on this chunk stream start empty.
            reader.partial.erase(id);
            // The new size applies from the very next chunk; the top bit is masked and 0 becomes
            // 1, as on the sending side.
            if (message.type == kMsgSetChunkSize && message.payload.size() >= 4) {
                uint32_t size = be(std::span<const uint8_t>(message.payload).first(4)) & 0x7FFFFFFF;
                reader.chunk_size = size == 0 ? 1 : size;
            }
            return message;
        }
    }
}

void rtmp_answer_ping(RtmpWriter& writer, const RtmpMessage& message) {
    const auto& p = message.payload;
    // Only user control event 6 with its 4-byte timestamp is answered; the pong echoes those 4
    // bytes under event 7.
    if (message.type != kMsgUserControl || p.size() < 6 || p[0] != 0x00 || p[1] != 0x06) return;
    const uint8_t pong[6] = {0x00, 0x07, p[2], p[3], p[4], p[5]};
    // Built before the lock so the lock is held only for the write; the result is dropped, though
    // a failure still marks the writer torn.
    const auto bytes = rtmp_chunk_message(kChunkControl, kMsgUserControl, 0, 0, pong, kPublishChunkSize);
    std::lock_guard lock(writer.mutex);
    (void)writer_send(writer, bytes);
}

// Worked case with a 5 s stall: bytes wait at 0 s after a look that saw none, so since_ is 0 s; if
// acknowledged stays the same at 3 s and 5 s, the look at 5 s reports a stall.
bool DeliveryWatch::stalled(const platform::TcpDelivery& delivery, std::chrono::steady_clock::time_point now) {
    // Bytes that wait after a look that saw none waiting were written since:
    // their wait starts now.
    if (!last_ || delivery.unacknowledged == 0 || last_->unacknowledged == 0 ||
        delivery.acknowledged != last_->acknowledged) {
        since_ = now;
    }
    last_ = delivery;
    return delivery.unacknowledged > 0 && now - since_ >= stall_;
}

Result<void> writer_send(RtmpWriter& writer, std::span<const uint8_t> bytes) {
    using namespace std::chrono;
    // Every failure goes through here, so any error leaves the writer torn.
    auto fail = [&writer](PlatformError error) -> Result<void> {
        writer.torn = true;
        return error;
    };
    size_t done = 0;
    for (;;) {
        if (done < bytes.size()) {
            auto took = writer.socket.send_some(bytes.subspan(done));
            if (!took) return fail(took.error());
            done += *took;
        }
        // Delivery is looked at after each partial send and once more after the last, so a peer
        // that stops acknowledging fails the write even while the system still takes bytes.
        auto delivery = writer.socket.delivery();
        if (!delivery) return fail(delivery.error());
        if (writer.watch.stalled(*delivery, steady_clock::now())) {
            const milliseconds stall = writer.watch.stall();
            // A stall of 5000 ms reads "5 s", one of 2500 ms reads "2500 ms".
            const std::string since = stall.count() % 1000 == 0 ? std::to_string(stall.count() / 1000) + " s"
                                                                 : std::to_string(stall.count()) + " ms";
            return fail(PlatformError::plain("la connexion n'accepte plus rien depuis " + since,
                                             platform::ErrorKind::TimedOut));
        }
        if (done == bytes.size()) return {};
        // No room: waits for some in slices that look at the stop flag and
        // at the server's acknowledgements.
        if (writer.stop && writer.stop->load()) return fail(PlatformError::plain("envoi annulé"));
        // The 100 ms slices bound how long a raised stop flag or a stall goes unseen.
        if (auto room = writer.socket.wait_writable(milliseconds(100)); !room) return fail(room.error());
    }
}

uint32_t saturate_u32(double v) {
    // Comparisons with NaN are false, so NaN falls here along with zero and negatives.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    // Truncates toward zero: 3.9 gives 3.
    return static_cast<uint32_t>(v);
}

std::variant<std::vector<AmfDecoded>, std::string> rtmp_wait_result(ChunkReader& reader, RtmpWriter& writer,
                                                                      uint32_t transaction) {
    // Ten seconds from now, or the reader's own deadline if that comes sooner.
    const auto deadline = std::min(std::chrono::steady_clock::now() + std::chrono::seconds(10), reader.limit.deadline);
    // Reads obey the nearer deadline meanwhile, so that a message that
    // trickles in cannot hold the wait.
    struct Restore {
        // Restore puts the whole limit back, stop flag included, on every return.
        ReadLimit& limit;
        ReadLimit saved;
        ~Restore() { limit = saved; }
    } restore{reader.limit, reader.limit};
    reader.limit.deadline = deadline;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return std::string("Twitch ne répond pas");
        auto read = rtmp_read_message(reader);
        if (!read) return "Twitch ne répond pas (" + read.error().text() + ")";
        const RtmpMessage& message = *read;
        // Pings that arrive while waiting are answered through the writer lock.
        rtmp_answer_ping(writer, message);
        if (message.type != kMsgCommand) continue;
        auto values = amf_decode_all(message.payload);
        // Replies to other transactions, or with no numeric transaction id, are skipped; 2.0
        // matches transaction 2 after saturate_u32.
        if (values.size() < 2 || !values[1].number() || saturate_u32(*values[1].number()) != transaction) continue;
        const std::string* name = values[0].string();
        if (!name) continue;
        if (*name == "_error") {
            std::string description;
            if (values.size() >= 4) {
                // The fourth value is the information object; its description is added only when
                // it is a string.
                if (const AmfDecoded* d = amf_object_get(values[3], "description"); d && d->string()) {
                    description = *d->string();
                }
            }
            // Trimming drops the trailing space left when there is no description.
            return std::string(trim_unicode_space("Twitch refuse la connexion " + description));
        }
        // The whole decoded list is returned, command name and transaction id included.
        if (*name == "_result") return values;
    }
}

std::optional<std::string> rtmp_send_message(RtmpWriter& writer, uint32_t message_stream, uint8_t chunk_stream,
                                             uint8_t type, uint32_t timestamp, PayloadPieces payload) {
    Result<void> sent;
    {
        std::lock_guard lock(writer.mutex);
        // Clearing keeps the buffer's capacity; building and sending under one lock keeps another
        // thread from reusing wire midway.
        writer.wire.clear();
        rtmp_append_message(writer.wire, chunk_stream, type, message_stream, timestamp, payload, kPublishChunkSize);
        sent = writer_send(writer, writer.wire);
    }
    if (!sent.ok()) return "envoi vers Twitch impossible (" + sent.error().text() + ")";
    return std::nullopt;
}

std::optional<std::string> rtmp_send_message(RtmpWriter& writer, uint32_t message_stream, uint8_t chunk_stream,
                                             uint8_t type, uint32_t timestamp, std::span<const uint8_t> payload) {
    return rtmp_send_message(writer, message_stream, chunk_stream, type, timestamp, PayloadPieces(&payload, 1));
}

std::optional<std::string> MessageBatch::send(RtmpWriter& writer) {
    Result<void> sent;
    {
        std::lock_guard lock(writer.mutex);
        sent = writer_send(writer, bytes_);
    }
    // The batch is emptied whether or not the write worked, so a failed batch is not sent again.
    bytes_.clear();
    if (!sent.ok()) return "envoi vers Twitch impossible (" + sent.error().text() + ")";
    return std::nullopt;
}

void rtmp_reader_thread(ChunkReader reader, SharedWriter writer, SharedErrorSlot error) {
    for (;;) {
        auto read = rtmp_read_message(reader);
        if (!read) {
            *error->access() = "Twitch a coupé la connexion (" + read.error().text() + ")";
            return;
        }
        // Every other message is read and dropped.
        rtmp_answer_ping(*writer, *read);
    }
}

void close_rtmp_publisher(RtmpPublisher publisher) {
    // deleteStream with transaction number 6, a null command object and the stream id as an AMF
    // number.
    const auto payload = amf_encode_values(
        {AmfValue("deleteStream"), AmfValue(6.0), AmfValue(AmfNull{}), AmfValue(static_cast<double>(publisher.stream_id))});
    // Built before the lock so the lock covers only the send and shutdown.
    const auto message = rtmp_chunk_message(kChunkCommand, kMsgCommand, 0, 0, payload, kPublishChunkSize);
    if (publisher.writer) {
        RtmpWriter& w = *publisher.writer;
        std::lock_guard lock(w.mutex);
        // After a broken write the server would read it as the rest of the
        // message cut short; and a stop must not wait on a server that
        // stopped reading, so it gets only a moment of room.
        if (!w.torn) (void)send_within(w.socket, message, kCloseGrace);
        w.socket.shutdown_both();
    }
    // The join happens outside the writer lock, since the reader thread takes that lock to answer
    // pings.
    if (publisher.reader.joinable()) publisher.reader.join();
    if (publisher.writer) {
        std::lock_guard lock(publisher.writer->mutex);
        // Closing comes last, after the reader thread has ended.
        publisher.writer->socket.close_within(kCloseGrace);
    }
}

}  // namespace tarvo
