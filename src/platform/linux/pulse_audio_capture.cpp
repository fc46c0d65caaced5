// Sound capture over a PulseAudio server (PipeWire's Pulse server included).
// The playback flow is the monitor source of the default sink; the recording
// flow is the default source. Each device list owns one connection with its
// own threaded main loop; every call below takes the loop's lock.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "platform/audio_capture.h"
#include "platform/linux/stream_clock.h"

namespace tarvo::platform {

namespace {

PlatformError pulse_error(int code) {
    if (code < 0) code = -code;
    const char* message = pa_strerror(code);
    return PlatformError{static_cast<uint32_t>(code), message ? message : ""};
}

// One server connection; the lock of its main loop guards every object on it.
class PulseConnection {
public:
    ~PulseConnection() {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    Result<void> connect() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return pulse_error(PA_ERR_INTERNAL);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            pa_threaded_mainloop_free(loop_);
            loop_ = nullptr;
            return pulse_error(PA_ERR_INTERNAL);
        }
        Lock lock(*this);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tarvo Studio");
        if (!context_) return pulse_error(PA_ERR_INTERNAL);
        pa_context_set_state_callback(context_, &PulseConnection::on_state, loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return last_error();
        for (;;) {
            const pa_context_state_t st = pa_context_get_state(context_);
            if (st == PA_CONTEXT_READY) return {};
            if (!PA_CONTEXT_IS_GOOD(st)) return last_error();
            pa_threaded_mainloop_wait(loop_);
        }
    }

    // Waits for an operation to finish; the caller holds the lock.
    void wait(pa_operation* op) {
        if (!op) return;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
    }

    PlatformError last_error() const {
        int code = context_ ? pa_context_errno(context_) : PA_ERR_INTERNAL;
        return pulse_error(code ? code : PA_ERR_UNKNOWN);
    }

    // Counts the server's change events from now on (a new default sink or
    // source is one); false when the server refuses the subscription.
    bool count_server_changes() {
        Lock lock(*this);
        pa_context_set_subscribe_callback(
            context_,
            [](pa_context*, pa_subscription_event_type_t type, uint32_t, void* count) {
                if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
                    static_cast<std::atomic<uint64_t>*>(count)->fetch_add(1);
                }
            },
            &server_changes_);
        struct Done {
            pa_threaded_mainloop* loop;
            int success = 0;
        } done{loop_, 0};
        pa_operation* op = pa_context_subscribe(
            context_, PA_SUBSCRIPTION_MASK_SERVER,
            [](pa_context*, int success, void* d) {
                auto* done = static_cast<Done*>(d);
                done->success = success;
                PulseConnection::signal(done->loop);
            },
            &done);
        if (!op) return false;
        wait(op);
        return done.success != 0;
    }

    uint64_t server_changes() const { return server_changes_.load(); }

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* loop() const { return loop_; }

    struct Lock {
        explicit Lock(PulseConnection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    static void signal(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

private:
    static void on_state(pa_context*, void* loop) { signal(loop); }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::atomic<uint64_t> server_changes_{0};
};

using Connection = std::shared_ptr<PulseConnection>;

// The sample format asked of the server: the source's own when the
// conversion reads it, 32-bit float otherwise.
struct CaptureFormat {
    pa_sample_format_t pulse = PA_SAMPLE_FLOAT32LE;
    uint32_t bits = 32;
    bool is_float = true;
};

CaptureFormat capture_format_for(pa_sample_format_t source) {
    switch (source) {
        case PA_SAMPLE_S16LE: return {PA_SAMPLE_S16LE, 16, false};
        case PA_SAMPLE_S24LE: return {PA_SAMPLE_S24LE, 24, false};
        case PA_SAMPLE_S32LE: return {PA_SAMPLE_S32LE, 32, false};
        default: return {PA_SAMPLE_FLOAT32LE, 32, true};
    }
}

// A capture stream shared by the client and its capture reader.
struct PulseStream {
    Connection conn;
    pa_stream* stream = nullptr;
    size_t frame_bytes = 0;
    std::atomic<bool> overflowed{false};
    std::atomic<bool> count_broken{false};  // frames lost that the clock has not yet seen
    // Capture times from the stream's own frame count, and the server's
    // latency on top (its reports told apart by their time stamps).
    StreamClock clock{48'000};
    SteadyLatency latency;
    int64_t last_report = -1;
    pa_operation* timing_request = nullptr;  // a report asked for, until the latency is steady
    bool restart_placement = false;          // the next packet starts the placement afresh
    // When data last came in from the server (monotonic 100-ns clock); the
    // newest byte of the buffer arrived then.
    int64_t arrived_at = 0;
    // Arrivals counted for the reader's wait (under wait_mutex).
    std::mutex wait_mutex;
    std::condition_variable arrived;
    uint64_t arrivals = 0;
    // The fragment taken by peek and not yet handed on. Its bytes are copied
    // out of the server's memory and dropped at once, under the loop's lock:
    // when the server goes away, the loop's thread waits (holding the lock)
    // until every block it shared with the server is let go, so a block still
    // held by a reader waiting for that lock would stop both for good.
    bool pending = false;
    bool hole = false;  // no bytes from the server: silence
    size_t bytes = 0;
    std::vector<uint8_t> copy;
    int64_t capture_time = 0;
    // Readable bytes from which the buffer counts as full (its length less
    // one fragment).
    size_t full_bytes = SIZE_MAX;

    ~PulseStream() {
        if (!stream) return;
        PulseConnection::Lock lock(*conn);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        if (timing_request) {
            if (pa_operation_get_state(timing_request) == PA_OPERATION_RUNNING) pa_operation_cancel(timing_request);
            pa_operation_unref(timing_request);
        }
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }

    Result<void> check_ready() const {
        if (pa_stream_get_state(stream) == PA_STREAM_READY) return {};
        return conn->last_error();
    }
};

class PulseCaptureClient final : public AudioCaptureClient {
public:
    explicit PulseCaptureClient(std::shared_ptr<PulseStream> s) : s_(std::move(s)) {}

    Result<uint32_t> next_packet_size() override {
        PulseConnection::Lock lock(*s_->conn);
        if (auto e = s_->check_ready(); !e.ok()) return e.error();
        if (!s_->pending) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s_->stream, &data, &bytes) < 0) return s_->conn->last_error();
            if (bytes == 0) return 0u;
            s_->pending = true;
            s_->bytes = bytes;
            s_->hole = data == nullptr;
            if (!s_->hole) {
                const auto* from = static_cast<const uint8_t*>(data);
                s_->copy.assign(from, from + bytes);
            }
            const size_t readable = pa_stream_readable_size(s_->stream);
            // (Unknown only on a failed stream, whose error the next call reports.)
            const bool readable_known = readable != static_cast<size_t>(-1);
            if (readable_known && take_timing_report()) {
                // The reads before had a latency still on its way to its
                // steady value, and packets are placed one after the other
                // from the first: the placement starts afresh from this one.
                s_->restart_placement = true;
            }
            // A full buffer means the server may have dropped what did not fit.
            if (s_->count_broken.exchange(false) || (readable_known && readable >= s_->full_bytes)) s_->clock.restart();
            const int64_t arrival = arrival_time_of_read_position(readable_known ? readable : 0);
            if (readable_known && s_->latency.known()) {
                s_->capture_time = s_->clock.time_of(arrival) + s_->latency.value();
            } else {
                // Before the server's second timing report its latency is
                // unknown: the read stands alone and the count starts after it.
                s_->capture_time = arrival;
                s_->clock.restart();
            }
            pa_stream_drop(s_->stream);
        }
        const auto frames = static_cast<uint32_t>(s_->bytes / s_->frame_bytes);
        // A fragment shorter than one frame carries nothing to place.
        if (frames == 0) s_->pending = false;
        return frames;
    }

    Result<AudioPacket> get_buffer() override {
        PulseConnection::Lock lock(*s_->conn);
        if (auto e = s_->check_ready(); !e.ok()) return e.error();
        if (!s_->pending) return pulse_error(PA_ERR_NODATA);
        AudioPacket packet;
        packet.data = s_->hole ? nullptr : s_->copy.data();
        packet.frames = static_cast<uint32_t>(s_->bytes / s_->frame_bytes);
        packet.silent = s_->hole;  // a hole in the server's buffer
        packet.discontinuity = s_->overflowed.exchange(false) || std::exchange(s_->restart_placement, false);
        packet.capture_time = s_->capture_time;
        return packet;
    }

    void wait_for_data(std::chrono::milliseconds limit) override {
        uint64_t seen = 0;
        {
            // Under the loop's lock no data comes in: what is readable now
            // and the arrivals counted so far go together. A reader that
            // came late has read the data of arrivals it never waited for;
            // those do not wake it again.
            PulseConnection::Lock lock(*s_->conn);
            // (A failed stream's unknown size returns too: the next read reports it.)
            if (s_->pending || pa_stream_readable_size(s_->stream) != 0) return;
            std::lock_guard count(s_->wait_mutex);
            seen = s_->arrivals;
        }
        std::unique_lock lock(s_->wait_mutex);
        s_->arrived.wait_for(lock, limit, [&] { return s_->arrivals != seen; });
    }

    void release_buffer(uint32_t) override {
        PulseConnection::Lock lock(*s_->conn);
        if (!s_->pending) return;
        s_->clock.advance(static_cast<uint32_t>(s_->bytes / s_->frame_bytes));
        s_->pending = false;
    }

private:
    // When the frame at the read position came in: the newest byte of the
    // buffer came in at the last arrival, and everything from the read
    // position on (`readable` bytes) lasts as long as it holds.
    int64_t arrival_time_of_read_position(size_t readable) const {
        const int64_t arrived = s_->arrived_at ? s_->arrived_at : monotonic_100ns();
        const pa_usec_t waiting = pa_bytes_to_usec(readable, pa_stream_get_sample_spec(s_->stream));
        return arrived - static_cast<int64_t>(waiting) * 10;
    }

    // Each new timing report of the server gives the latency that the
    // stream's own buffer does not show, kept for the frames' capture times:
    // a monitor gets the sink's sound when the sink takes it, which is the
    // sink's latency before it is heard; a source's sound waits in the
    // device before the server reads it. (The interpolated stream latency is
    // not used: it starts far off and converges slowly, and packet placement
    // would keep that first error.) True when the latency has just become
    // steady.
    bool take_timing_report() {
        ask_for_timing_report();
        const pa_timing_info* timing = pa_stream_get_timing_info(s_->stream);
        if (!timing) return false;
        const int64_t reported = static_cast<int64_t>(timing->timestamp.tv_sec) * 1'000'000 + timing->timestamp.tv_usec;
        if (reported == s_->last_report) return false;
        const bool was_settled = s_->latency.settled();
        // The first report describes the server before the stream's latency
        // was set up (hundreds of ms off): it is left out.
        if (s_->last_report >= 0) {
            s_->latency.add((static_cast<int64_t>(timing->sink_usec) - static_cast<int64_t>(timing->source_usec)) * 10);
        }
        s_->last_report = reported;
        return !was_settled && s_->latency.settled();
    }

    // The server reports on its own only every second or so once a stream
    // runs: until the latency is steady, one more report is asked for as
    // soon as the last one came.
    void ask_for_timing_report() {
        if (s_->latency.settled()) return;
        if (s_->timing_request) {
            if (pa_operation_get_state(s_->timing_request) == PA_OPERATION_RUNNING) return;
            pa_operation_unref(s_->timing_request);
        }
        s_->timing_request = pa_stream_update_timing_info(s_->stream, nullptr, nullptr);
    }

    std::shared_ptr<PulseStream> s_;
};

class PulseClient final : public AudioClient {
public:
    PulseClient(Connection conn, std::string source, pa_sample_spec wanted)
        : conn_(std::move(conn)), source_(std::move(source)), spec_(wanted) {}

    Result<AudioFormat> mix_format() override {
        const CaptureFormat f = capture_format_for(spec_.format);
        AudioFormat format;
        format.channels = spec_.channels;
        format.rate = spec_.rate;
        format.bits_per_sample = f.bits;
        format.block_align = spec_.channels * (f.bits / 8);
        format.is_float = f.is_float;
        return format;
    }

    Result<void> initialize(const AudioFormat& format, int64_t buffer_duration) override {
        const CaptureFormat f = capture_format_for(spec_.format);
        pa_sample_spec wanted{};
        wanted.format = format.is_float ? PA_SAMPLE_FLOAT32LE : f.pulse;
        wanted.rate = format.rate;
        wanted.channels = static_cast<uint8_t>(format.channels);
        if (!pa_sample_spec_valid(&wanted)) return pulse_error(PA_ERR_INVALID);
        // Channels in the usual speaker order, so that the third one is the front centre.
        pa_channel_map map;
        if (!pa_channel_map_init_extend(&map, wanted.channels, PA_CHANNEL_MAP_WAVEEX)) return pulse_error(PA_ERR_INVALID);

        auto s = std::make_shared<PulseStream>();
        s->conn = conn_;
        s->frame_bytes = pa_frame_size(&wanted);
        s->clock = StreamClock(wanted.rate);
        PulseConnection::Lock lock(*conn_);
        s->stream = pa_stream_new(conn_->context(), "Tarvo Studio", &wanted, &map);
        if (!s->stream) return conn_->last_error();
        pa_stream_set_state_callback(s->stream, [](pa_stream*, void* loop) { PulseConnection::signal(loop); }, conn_->loop());
        pa_stream_set_overflow_callback(
            s->stream,
            [](pa_stream*, void* stream) {
                auto* st = static_cast<PulseStream*>(stream);
                st->overflowed.store(true);
                st->count_broken.store(true);
            },
            s.get());
        // Runs on the connection's loop thread, under its lock, as data
        // comes in: notes the time and wakes the reader.
        pa_stream_set_read_callback(
            s->stream,
            [](pa_stream*, size_t, void* stream) {
                auto* st = static_cast<PulseStream*>(stream);
                st->arrived_at = monotonic_100ns();
                {
                    std::lock_guard lock(st->wait_mutex);
                    ++st->arrivals;
                }
                st->arrived.notify_one();
            },
            s.get());
        // A suspended device delivers nothing: the count starts again when it resumes.
        pa_stream_set_suspended_callback(
            s->stream, [](pa_stream*, void* stream) { static_cast<PulseStream*>(stream)->count_broken.store(true); },
            s.get());
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // server defaults for what is not set
        attr.maxlength = static_cast<uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(buffer_duration / 10), &wanted));
        // The server hands data over every 20 ms: half the wake-ups of 10-ms
        // fragments, each packet still placed by its own capture time.
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &wanted));
        // Our own device check follows the default device, so the server
        // must not move the stream elsewhere behind our back. The server's
        // timing is kept up to date for the capture times.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_record(s->stream, source_.c_str(), &attr, flags) < 0) return conn_->last_error();
        for (;;) {
            const pa_stream_state_t st = pa_stream_get_state(s->stream);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) return conn_->last_error();
            pa_threaded_mainloop_wait(conn_->loop());
        }
        if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(s->stream); got && got->maxlength > got->fragsize) {
            s->full_bytes = got->maxlength - got->fragsize;
        }
        stream_ = std::move(s);
        return {};
    }

    Result<std::unique_ptr<AudioCaptureClient>> capture_client() override {
        if (!stream_) return pulse_error(PA_ERR_BADSTATE);
        return std::unique_ptr<AudioCaptureClient>(std::make_unique<PulseCaptureClient>(stream_));
    }

    Result<void> start() override { return cork(false); }

    void stop() override { (void)cork(true); }  // the stream is disconnected next in any case

private:
    Result<void> cork(bool on) {
        if (!stream_) return pulse_error(PA_ERR_BADSTATE);
        PulseConnection::Lock lock(*conn_);
        struct Done {
            pa_threaded_mainloop* loop;
            int success = 0;
        } done{conn_->loop(), 0};
        pa_operation* op = pa_stream_cork(
            stream_->stream, on ? 1 : 0,
            [](pa_stream*, int success, void* d) {
                auto* done = static_cast<Done*>(d);
                done->success = success;
                PulseConnection::signal(done->loop);
            },
            &done);
        if (!op) return conn_->last_error();
        conn_->wait(op);
        if (!done.success) return conn_->last_error();
        return {};
    }

    Connection conn_;
    std::string source_;
    pa_sample_spec spec_;
    std::shared_ptr<PulseStream> stream_;
};

// Looks up one source by name: its sample wanted, or an error.
Result<void> source_spec(PulseConnection& conn, const std::string& name, pa_sample_spec& wanted) {
    struct Found {
        pa_threaded_mainloop* loop;
        bool found = false;
        pa_sample_spec wanted{};
    } found{conn.loop(), false, {}};
    PulseConnection::Lock lock(conn);
    pa_operation* op = pa_context_get_source_info_by_name(
        conn.context(), name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* d) {
            auto* f = static_cast<Found*>(d);
            if (info && eol == 0) {
                f->found = true;
                f->wanted = info->sample_spec;
            }
            if (eol != 0) PulseConnection::signal(f->loop);
        },
        &found);
    if (!op) return conn.last_error();
    conn.wait(op);
    if (!found.found) return pulse_error(PA_ERR_NOENTITY);
    wanted = found.wanted;
    return {};
}

class PulseEndpoint final : public AudioEndpoint {
public:
    PulseEndpoint(Connection conn, std::string source) : conn_(std::move(conn)), source_(std::move(source)) {}

    std::string id() const override { return source_; }

    Result<std::unique_ptr<AudioClient>> activate() override {
        pa_sample_spec wanted{};
        if (auto e = source_spec(*conn_, source_, wanted); !e.ok()) return e.error();
        return std::unique_ptr<AudioClient>(std::make_unique<PulseClient>(conn_, source_, wanted));
    }

private:
    Connection conn_;
    std::string source_;
};

class PulseDevices final : public AudioDevices {
public:
    PulseDevices(Connection conn, bool counts_changes) : conn_(std::move(conn)), counts_changes_(counts_changes) {}

    std::optional<uint64_t> default_changes() const override {
        if (!counts_changes_) return std::nullopt;
        return conn_->server_changes();
    }

    Result<std::unique_ptr<AudioEndpoint>> default_endpoint(AudioFlow flow) override {
        std::string sink;
        std::string source;
        if (auto e = server_defaults(sink, source); !e.ok()) return e.error();
        std::string name;
        if (flow == AudioFlow::Playback) {
            if (sink.empty()) return pulse_error(PA_ERR_NOENTITY);
            if (auto e = monitor_of(sink, name); !e.ok()) return e.error();
        } else {
            name = source;
        }
        if (name.empty()) return pulse_error(PA_ERR_NOENTITY);
        return std::unique_ptr<AudioEndpoint>(std::make_unique<PulseEndpoint>(conn_, name));
    }

private:
    Result<void> server_defaults(std::string& sink, std::string& source) {
        struct Info {
            pa_threaded_mainloop* loop;
            bool got = false;
            std::string sink, source;
        } info{conn_->loop(), false, {}, {}};
        PulseConnection::Lock lock(*conn_);
        pa_operation* op = pa_context_get_server_info(
            conn_->context(),
            [](pa_context*, const pa_server_info* i, void* d) {
                auto* out = static_cast<Info*>(d);
                if (i) {
                    out->got = true;
                    out->sink = i->default_sink_name ? i->default_sink_name : "";
                    out->source = i->default_source_name ? i->default_source_name : "";
                }
                PulseConnection::signal(out->loop);
            },
            &info);
        if (!op) return conn_->last_error();
        conn_->wait(op);
        if (!info.got) return conn_->last_error();
        sink = info.sink;
        source = info.source;
        return {};
    }

    Result<void> monitor_of(const std::string& sink, std::string& monitor) {
        struct Found {
            pa_threaded_mainloop* loop;
            std::string monitor;
        } found{conn_->loop(), {}};
        PulseConnection::Lock lock(*conn_);
        pa_operation* op = pa_context_get_sink_info_by_name(
            conn_->context(), sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* d) {
                auto* f = static_cast<Found*>(d);
                if (info && eol == 0 && info->monitor_source_name) f->monitor = info->monitor_source_name;
                if (eol != 0) PulseConnection::signal(f->loop);
            },
            &found);
        if (!op) return conn_->last_error();
        conn_->wait(op);
        if (found.monitor.empty()) return pulse_error(PA_ERR_NOENTITY);
        monitor = found.monitor;
        return {};
    }

    Connection conn_;
    bool counts_changes_;
};

}  // namespace

Result<std::unique_ptr<AudioDevices>> open_audio_devices() {
    auto conn = std::make_shared<PulseConnection>();
    if (auto e = conn->connect(); !e.ok()) return e.error();
    const bool counts_changes = conn->count_server_changes();
    return std::unique_ptr<AudioDevices>(std::make_unique<PulseDevices>(std::move(conn), counts_changes));
}

}  // namespace tarvo::platform
