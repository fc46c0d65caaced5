/*
 * Runs one live stream from its delay until it stops, its channel closes, or it fails past its
 * retry budget. run first drops packets left in the channel, then fills queue_ until the oldest
 * packet is due on the delayed clock. It then makes one connection attempt after another: resolve,
 * TCP connect, handshake, connect and createStream, publish, and finally on_air, which sends the
 * headers and hands over to pump_media. queue_ outlives every attempt, so packets gathered while
 * the connection is down carry over to the next one. Failures after publishing are retried on a
 * budget that resets after a minute on the air.
 */
#include "live/live_session.h"

#include <chrono>
#include <thread>
#include <unistd.h>

#include "base/clock.h"
#include "core/log.h"
#include "live/amf0.h"
#include "live/media_pump.h"
#include "live/rtmp_payloads.h"
#include "live/rtmp_wire.h"

namespace tarvo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// From the connect call to publish accepted, whatever each step's own limit.
constexpr auto kSetupDeadline = std::chrono::seconds(15);
constexpr auto kReadTimeout = std::chrono::milliseconds(10'000);
constexpr auto kWriteTimeout = std::chrono::milliseconds(15'000);
constexpr auto kPublishWait = std::chrono::seconds(8);
constexpr auto kHeaderWait = std::chrono::seconds(5);
// A failed connection that had been on the air longer than this restarts the attempt count at
// zero.
constexpr auto kResetAfter = std::chrono::seconds(60);
constexpr unsigned kMaxAttempts = 5;
// Size of the C1 and S1/S2 handshake blocks; S0+S1+S2 is read as 1 + 2 × 1536 = 3073 bytes.
constexpr size_t kHandshakeSize = 1536;

// The reason for every send or receive failure once the socket exists, as opposed to the resolve
// and connect failures.
std::string connection_lost_error(const PlatformError& e) { return "connexion à Twitch perdue (" + e.text() + ")"; }

// The outcome of one attempt: the error text, and whether the publisher existed.
struct Attempt {
    std::optional<std::string> error;
    bool session = false;  // the failure came after publishing
};

// C0 followed by C1. Its first eight C1 bytes stay zero, and the rest is filler derived from the
// clock and the process id.
std::vector<uint8_t> handshake_c0c1() {
    uint64_t ns = 1;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A system clock set before the epoch leaves ns at 1 rather than casting a negative count.
    if (since.count() >= 0) ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    const uint64_t seed = (ns ^ static_cast<uint64_t>(::getpid())) * 194'558'394'157ULL;
    std::vector<uint8_t> out(1 + kHandshakeSize, 0);
    out[0] = 0x03;
    for (size_t i = 8; i < kHandshakeSize; ++i) out[1 + i] = static_cast<uint8_t>(((seed + i) >> 33) & 0xFF);
    return out;
}

// Owns the queue and the retry loop for one stream. Each attempt builds and closes its own
// publisher, and the queue and the connected flag persist across attempts.
class LiveSession {
public:
    LiveSession(const StreamTarget& target, StreamContext& ctx, std::atomic<bool>& stop, std::atomic<bool>& connected,
                std::atomic<bool>* reconnecting)
        : target_(target), ctx_(ctx), stop_(stop), connected_(connected), reconnecting_(reconnecting) {}

    std::optional<std::string> run() {
        // Packets that sat in the channel before this stream began are dropped, and any pending
        // resync request is cleared.
        fresh_start();
        if (ctx_.delay > 0) {
            // The delay is in 100-ns units, so 300'000'000 logs as 30 s.
            write_log("Live : retard de " + std::to_string(ctx_.delay / 10'000'000) + " s avant la diffusion");
        }
        // Pre-roll in 50 ms slices: the first connection waits until the oldest queued packet is
        // due. With a delay, that is roughly the delay after the first packet arrives.
        for (;;) {
            if (!queue_.packets.empty() && queue_.packets.front().time <= stream_clock()) break;
            if (stop_.load()) return std::nullopt;
            if (!drain_stream_packets(queue_, ctx_, 50'000'000)) return std::nullopt;
        }
        unsigned attempts = 0;
        for (;;) {
            if (stop_.load()) return std::nullopt;
            Attempt a = attempt();
            // No error means the pump ended on stop or on the channel closing, so the stream ends
            // quietly.
            if (!a.error) return std::nullopt;
            // A stop that cut a step short is no failure.
            if (stop_.load()) return std::nullopt;
            // Every reported error has the stream key masked, because server texts and URLs may
            // echo it.
            const std::string error = hide_key(*a.error, target_.key);
            if (a.session) {
                if (Clock::now() - connection_start_ > kResetAfter) attempts = 0;
                // Without connected_ set (on_air sets it), no retry is made, so a stream that
                // never reached the air fails on its first error.
                if (!connected_.load() || attempts >= kMaxAttempts) return error;
                ++attempts;
                set_reconnecting(true);
                write_log("Live : " + error + ", reconnexion…");
                // 20 steps of 100 ms give 2 s before reconnecting after an on-air loss.
                if (!wait_keeping_up(20)) return std::nullopt;
            } else {
                if (!connected_.load() || attempts >= kMaxAttempts) return error;
                ++attempts;
                write_log("Live : reconnexion " + std::to_string(attempts) + " ratée (" + error + ")");
                // A set-up failure waits 30 steps, that is 3 s, before the next attempt.
                if (!wait_keeping_up(30)) return std::nullopt;
            }
        }
    }

private:
    // Position on the air in 100-ns units. With a 5 s delay, a packet stamped 10 s after origin
    // becomes due when the monotonic clock reads origin + 15 s.
    int64_t stream_clock() const { return qpc_now_100ns() - ctx_.origin - ctx_.delay; }

    void set_reconnecting(bool on) {
        if (reconnecting_) reconnecting_->store(on);
    }

    // Waits `steps` × 100 ms between two attempts, looking at the stop flag
    // every 100 ms. Meanwhile it keeps taking packets from the channel, so
    // that the capture never finds it full, and drops those whose time on
    // the air has passed: the next connection resumes at the present (the
    // delayed present with a delay), never with pictures from before the
    // outage, and the queue holds no more than the delay. False when the
    // channel closed.
    bool wait_keeping_up(int steps) {
        const auto end = Clock::now() + std::chrono::milliseconds(100) * steps;
        for (;;) {
            // Returning true on stop lets run's loop see the flag and end without error.
            if (stop_.load()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - Clock::now());
            if (left.count() <= 0) return true;
            // Both values are in nanoseconds, so a slice is at most 100 ms and shorter at the end
            // of the wait.
            const auto slice = std::min<int64_t>(left.count(), 100'000'000);
            if (!drain_stream_packets(queue_, ctx_, slice)) return false;
            skip_to_present(queue_, stream_clock());
        }
    }

    void fresh_start() {
        EncodedPacket dropped;
        while (ctx_.receiver.try_recv(dropped) == RecvStatus::Ok) {
        }
        if (ctx_.resync) ctx_.resync->store(false);
    }

    // Converts an over-long AMF string into an error text. The publisher, if one was built, is
    // closed whatever the outcome.
    Attempt attempt() {
        std::optional<RtmpPublisher> publisher;
        std::optional<std::string> error;
        bool session = false;
        try {
            error = connect_and_run(publisher, session);
        } catch (const AmfTooLong& e) {
            error = "adresse ou clé de stream trop longue (" + std::to_string(e.length) + " octets)";
        }
        // Runs for failures after publishing too, so the reader thread and sockets of a lost
        // connection go before the next attempt.
        if (publisher) close_rtmp_publisher(std::move(*publisher));
        return Attempt{std::move(error), session};
    }

    // Every return before publisher.emplace leaves session false. The first error stops the
    // sequence, and its text becomes the attempt's error.
    std::optional<std::string> connect_and_run(std::optional<RtmpPublisher>& publisher, bool& session) {
        auto url = parse_rtmp_url(target_.url);
        if (!url) return "adresse RTMP invalide";
        // Every wait of the set-up, the name's resolution included, ends by
        // this deadline, or at once on a stop.
        ReadLimit limit{Clock::now() + kSetupDeadline, &stop_};
        auto host_port = platform::split_host_port(url->connect);
        if (!host_port) return "serveur Twitch introuvable";
        auto address = platform::resolve_until(ctx_.resolve ? ctx_.resolve : platform::HostResolver(platform::resolve_host),
                                               host_port->first, host_port->second, limit.deadline, &stop_);
        if (!address) return "serveur Twitch introuvable";
        // Connect gets at most 10 s and never more than what remains of the 15 s set-up budget. It
        // is floored at 1 ms when resolving used it all.
        const auto connect_time = std::min<Clock::duration>(kConnectTimeout, limit.deadline - Clock::now());
        auto connected = platform::connect_tcp(
            *address, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(connect_time), std::chrono::milliseconds(1)),
            &stop_);
        if (!connected) return "connexion à Twitch impossible (" + connected.error().text() + ")";
        TcpSocket reading = std::move(connected).value();
        (void)reading.set_nodelay(true);
        (void)reading.set_receive_timeout(kReadTimeout);
        (void)reading.set_send_timeout(kWriteTimeout);
        // The reading handle goes to ChunkReader, and later to the reader thread. The duplicate
        // goes to the writer, so reads and writes use separate handles.
        auto dup = reading.duplicate();
        if (!dup) return connection_lost_error(dup.error());
        auto writer = std::make_shared<RtmpWriter>(std::move(dup).value(), &stop_);

        // Commands are built before anything goes out, so that an over-long
        // text fails the attempt before the server sees a half command.
        const std::string tc_url = "rtmp://" + url->host + "/" + url->app;
        const auto connect_cmd = amf_encode_values(
            {AmfValue("connect"), AmfValue(1.0),
             AmfValue(AmfObject{{{"app", AmfValue(std::string_view(url->app))},
                                 {"type", AmfValue("nonprivate")},
                                 {"flashVer", AmfValue("FMLE/3.0 (compatible; TarvoStudio)")},
                                 {"tcUrl", AmfValue(std::string_view(tc_url))}}})});
        std::vector<uint8_t> prepare = amf_command("releaseStream", 2.0, target_.key);
        const auto fc_publish = amf_command("FCPublish", 3.0, target_.key);
        const auto create_stream = amf_encode_values({AmfValue("createStream"), AmfValue(4.0), AmfValue(AmfNull{})});
        const auto publish_cmd = amf_encode_values({AmfValue("publish"), AmfValue(5.0), AmfValue(AmfNull{}),
                                                    AmfValue(std::string_view(target_.key)), AmfValue("live")});

        ChunkReader reader(std::move(reading));
        reader.limit = limit;
        // Handshake: send C0C1, read S0S1S2 in full, then echo S1 (bytes 1 to 1536 of the reply)
        // as C2.
        if (auto sent = reader.socket.send_all(handshake_c0c1()); !sent.ok()) return connection_lost_error(sent.error());
        auto s012 = recv_exact(reader.socket, 1 + 2 * kHandshakeSize, reader.limit);
        if (!s012) return connection_lost_error(s012.error());
        const auto& s = *s012;
        if (auto sent = writer->socket.send_all(std::span<const uint8_t>(s).subspan(1, kHandshakeSize)); !sent.ok()) {
            return connection_lost_error(sent.error());
        }
        // This message travels at kDefaultChunkSize. Every later command is chunked with
        // kPublishChunkSize.
        static constexpr uint8_t kChunkSize4096[4] = {0x00, 0x00, 0x10, 0x00};
        if (auto sent = rtmp_write_message(writer->socket, kChunkControl, kMsgSetChunkSize, 0, 0, kChunkSize4096,
                                           kDefaultChunkSize);
            !sent.ok()) {
            return connection_lost_error(sent.error());
        }
        if (auto sent = rtmp_write_message(writer->socket, kChunkCommand, kMsgCommand, 0, 0, connect_cmd,
                                           kPublishChunkSize);
            !sent.ok()) {
            return connection_lost_error(sent.error());
        }
        // Waits for the result of transaction 1. A string alternative is the failure text.
        auto connect_result = rtmp_wait_result(reader, *writer, 1);
        if (auto* e = std::get_if<std::string>(&connect_result)) return *e;

        {
            std::lock_guard lock(writer->mutex);
            // releaseStream (2), FCPublish (3) and createStream (4) are chunked into one buffer
            // and leave in a single write. Only createStream's result is awaited.
            prepare = rtmp_chunk_message(kChunkCommand, kMsgCommand, 0, 0, prepare, kPublishChunkSize);
            auto more = rtmp_chunk_message(kChunkCommand, kMsgCommand, 0, 0, fc_publish, kPublishChunkSize);
            prepare.insert(prepare.end(), more.begin(), more.end());
            more = rtmp_chunk_message(kChunkCommand, kMsgCommand, 0, 0, create_stream, kPublishChunkSize);
            prepare.insert(prepare.end(), more.begin(), more.end());
            if (auto sent = writer->socket.send_all(prepare); !sent.ok()) return connection_lost_error(sent.error());
        }
        auto created = rtmp_wait_result(reader, *writer, 4);
        if (auto* e = std::get_if<std::string>(&created)) return *e;
        const auto& values = std::get<std::vector<AmfDecoded>>(created);
        // The message stream id comes from the fourth value of createStream's result, saturated to
        // 32 bits. It falls back to 1 when that value is missing or not a number.
        uint32_t stream_id = 1;
        if (values.size() >= 4 && values[3].number()) stream_id = saturate_u32(*values[3].number());

        {
            std::lock_guard lock(writer->mutex);
            if (auto sent = rtmp_write_message(writer->socket, kChunkPublish, kMsgCommand, stream_id, 0, publish_cmd,
                                               kPublishChunkSize);
                !sent.ok()) {
                return connection_lost_error(sent.error());
            }
        }
        if (auto e = wait_publish(reader, *writer)) return e;

        (void)reader.socket.set_receive_timeout(std::chrono::milliseconds(0));
        reader.limit = ReadLimit{};
        auto slot = std::make_shared<ErrorSlot>();
        publisher.emplace();
        publisher->writer = writer;
        publisher->error = slot;
        publisher->stream_id = stream_id;
        // The reader thread takes the reader and shares the writer and the error slot. Errors it
        // meets surface in the pump through that slot.
        publisher->reader = std::thread(rtmp_reader_thread, std::move(reader), writer, slot);
        // Set before on_air, so any failure from here on counts as an on-air loss in run's retry
        // logic.
        session = true;
        write_log("Live : connecté à " + hide_key(target_.url, target_.key));
        // Starts both the 5 s header wait and the 60 s budget reset.
        connection_start_ = Clock::now();
        return on_air(*publisher);
    }

    // The outcome of publish: nothing once published (or after 8 s without a
    // decision, or at the set-up's deadline, whichever comes first; a message
    // that is still arriving then does not hold the wait).
    std::optional<std::string> wait_publish(ChunkReader& reader, RtmpWriter& writer) {
        const auto deadline = std::min(Clock::now() + kPublishWait, reader.limit.deadline);
        // Stored in the read limit so that a read blocked in the middle of a message ends at the
        // same deadline.
        reader.limit.deadline = deadline;
        while (Clock::now() < deadline) {
            auto read = rtmp_read_message(reader);
            if (!read) {
                if (stop_.load()) return std::string("arrêt demandé");
                // Timeouts loop back to the while test. Any other read error is reported as the
                // server refusing the key.
                if (read.error().kind == platform::ErrorKind::TimedOut || reader.limit.passed()) continue;
                return std::string("Twitch a refusé le stream (clé de stream invalide ?)");
            }
            const RtmpMessage& m = *read;
            // Pings get an answer during the wait, so the server does not drop the connection.
            rtmp_answer_ping(writer, m);
            if (m.type != kMsgCommand) continue;
            auto values = amf_decode_all(m.payload);
            // Only onStatus commands count. Their code is read from the info object in the fourth
            // value.
            if (values.empty() || !values[0].string() || *values[0].string() != "onStatus") continue;
            std::string code;
            if (values.size() >= 4) {
                if (const AmfDecoded* c = amf_object_get(values[3], "code"); c && c->string()) code = *c->string();
            }
            if (code == "NetStream.Publish.Start") return std::nullopt;
            // A code with any of these words is a refusal. Other codes are ignored, and the wait
            // goes on.
            for (const char* word : {"Bad", "Fail", "Reject", "Denied"}) {
                if (code.find(word) != std::string::npos) return "Twitch a refusé le stream (" + code + ")";
            }
        }
        // No decision before the deadline counts as published.
        return std::nullopt;
    }

    std::optional<std::string> on_air(RtmpPublisher& publisher) {
        std::optional<std::vector<uint8_t>> header;
        uint32_t width = 0;
        uint32_t height = 0;
        for (;;) {
            {
                // Header and size are copied under the ring's lock. The lock is released before
                // the 50 ms sleep.
                auto ring = ctx_.ring->lock();
                header = ring->header;
                width = ring->width;
                height = ring->height;
            }
            if (header) break;
            if (stop_.load()) return std::nullopt;
            if (Clock::now() - connection_start_ >= kHeaderWait) return "l'encodeur vidéo ne donne pas d'en-tête";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::optional<std::span<const uint8_t>> sps;
        std::optional<std::span<const uint8_t>> pps;
        // Keeps the first unit of type 7 (SPS) and the first of type 8 (PPS) from the encoder's
        // header.
        for (auto unit : split_annexb(*header)) {
            if ((unit[0] & 0x1F) == 7 && !sps) sps = unit;
            if ((unit[0] & 0x1F) == 8 && !pps) pps = unit;
        }
        if (!sps) return "en-tête vidéo sans SPS";
        if (!pps) return "en-tête vidéo sans PPS";

        RtmpWriter& w = *publisher.writer;
        const auto meta = metadata_payload(width, height, ctx_.capture.fps, ctx_.capture.bitrate);
        if (auto e = rtmp_send_message(w, publisher.stream_id, kChunkPublish, kMsgData, 0, meta)) return e;
        // avc_sequence_header reads SPS bytes 1 to 3, so at least four bytes are needed.
        if (sps->size() < 4) return "en-tête vidéo invalide";
        const auto avc = avc_sequence_header(*sps, *pps);
        if (auto e = rtmp_send_message(w, publisher.stream_id, kChunkVideo, kMsgVideo, 0, avc)) return e;
        // Order on the wire: metadata, the AVC sequence header, then the AAC sequence header, all
        // at timestamp 0 before any media.
        if (auto e = send_aac_sequence_header(w, publisher.stream_id)) return e;
        auto created = create_aac_encoder();
        if (!created) return "encodeur audio (" + created.error().text() + ")";
        AacEncoder& encoder = *created;

        // Back on the air after an outage: what waited in the queue while the
        // connection was down is no longer due, and the stream goes on from
        // the next keyframe of the present.
        if (connected_.load()) skip_to_present(queue_, stream_clock());
        connected_.store(true);
        set_reconnecting(false);
        return pump_media(queue_, ctx_, stop_, publisher, encoder);
    }

    const StreamTarget& target_;
    StreamContext& ctx_;
    std::atomic<bool>& stop_;
    std::atomic<bool>& connected_;
    std::atomic<bool>* reconnecting_;
    StreamQueue queue_;
    Clock::time_point connection_start_ = Clock::now();
};

}  // namespace

// The shared time base: packet times, origins and delays are all in these 100-ns units.
int64_t qpc_now_100ns() { return monotonic_100ns(); }

bool drain_stream_packets(StreamQueue& queue, StreamContext& context, int64_t wait_ns) {
    EncodedPacket packet;
    // Blocks up to wait_ns for the first packet. A timeout is not a failure, and only a closed
    // channel returns false.
    switch (context.receiver.recv_timeout(std::chrono::nanoseconds(wait_ns), packet)) {
        case RecvStatus::Timeout:
            return true;
        case RecvStatus::Disconnected:
            return false;
        case RecvStatus::Ok:
            break;
    }
    for (;;) {
        // A resync request at any packet makes the queue refuse non-keyframes until the next
        // keyframe arrives.
        if (context.resync && context.resync->exchange(false)) queue.awaiting_keyframe = true;
        if (!(queue.awaiting_keyframe && !packet.keyframe)) {
            queue.awaiting_keyframe = false;
            queue.packets.push_back(std::move(packet));
        }
        // After the first packet, every packet already waiting is taken without blocking.
        if (context.receiver.try_recv(packet) != RecvStatus::Ok) return true;
    }
}

void skip_to_present(StreamQueue& queue, int64_t cutoff) {
    bool dropped = false;
    // With a cutoff of 2.5 s and packets at 1 s, 2 s and 3 s (the keyframe), the first two go. If
    // 2 s had been before the cutoff but 3 s not, the keyframe at 3 s would be the new front.
    while (!queue.packets.empty() && queue.packets.front().time < cutoff) {
        queue.packets.pop_front();
        dropped = true;
    }
    // Nothing overdue leaves the queue as it is, keyframe chain intact.
    if (!dropped) return;
    while (!queue.packets.empty() && !queue.packets.front().keyframe) queue.packets.pop_front();
    // Emptied this way, the queue refuses packets until a keyframe comes.
    if (queue.packets.empty()) queue.awaiting_keyframe = true;
}

std::optional<RtmpUrl> parse_rtmp_url(std::string_view url) {
    constexpr std::string_view kScheme = "rtmp://";
    // Only the scheme checked here is accepted. Everything after the first slash, further slashes
    // included, becomes the app.
    if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    const std::string_view rest = url.substr(kScheme.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    RtmpUrl out;
    out.host = std::string(rest.substr(0, slash));
    out.app = std::string(rest.substr(slash + 1));
    // A host already holding a colon is taken to carry its port. Any other host gets 1935
    // appended.
    out.connect = out.host.find(':') != std::string::npos ? out.host : out.host + ":1935";
    return out;
}

std::string hide_key(std::string text, std::string_view key) {
    // An empty key is returned unchanged, since searching for it would match at every position
    // without end.
    if (key.empty()) return text;
    size_t at = 0;
    while ((at = text.find(key, at)) != std::string::npos) {
        text.replace(at, key.size(), "…");
        // Skips the three bytes of the UTF-8 ellipsis, so the search resumes after the mask.
        at += 3;
    }
    return text;
}

std::optional<std::string> run_live_stream(const StreamTarget& target, StreamContext& context, std::atomic<bool>& stop,
                                           std::atomic<bool>& connected, std::atomic<bool>* reconnecting) {
    std::optional<std::string> outcome = LiveSession(target, context, stop, connected, reconnecting).run();
    // Cleared on every outcome, so a stream that ends while reconnecting does not leave the flag
    // raised.
    if (reconnecting) reconnecting->store(false);
    return outcome;
}

}  // namespace tarvo
