// Publishes a recorded H.264 stream live, as a recording session's ring would
// hand it over: access units of TARVO_BENCH_INPUT (Annex-B with access unit
// delimiters) at TARVO_BENCH_FPS (default 60) in real time, to the RTMP
// address TARVO_BENCH_URL, with silent PC sound encoded to AAC on the way.
// Counters: frames the channel refused (dropped), frames handed over later
// than one frame interval after they were due (late), the time from the
// start to the stream going on the air, and the process's CPU time from the
// start of the stream to its end (publish_cpu_s: without reading the input).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <span>
#include <thread>
#include <utility>

#include "engine/recording_session.h"
#include "live/live_session.h"
#include "live/rtmp_payloads.h"

namespace {

// An access unit of the input: its NAL units (slices of the file's bytes).
struct Unit {
    std::vector<std::span<const uint8_t>> nals;
    size_t size = 0;  // with a 4-byte start code before each NAL unit
    bool keyframe = false;

    // The unit as the encoder hands it over: Annex-B in a buffer of its own,
    // made when it is handed over, as a capture thread makes each one.
    std::shared_ptr<const std::vector<uint8_t>> annexb() const {
        auto data = std::make_shared<std::vector<uint8_t>>();
        data->reserve(size);
        for (auto nal : nals) {
            data->insert(data->end(), {0, 0, 0, 1});
            data->insert(data->end(), nal.begin(), nal.end());
        }
        return data;
    }
};

// Access units of the file's bytes split at their delimiters (NAL type 9);
// the first parameter sets become the ring's header.
std::vector<Unit> split_units(std::span<const uint8_t> bytes, std::vector<uint8_t>& header) {
    std::vector<Unit> units;
    Unit current;
    bool have_sps = false;
    bool have_pps = false;
    for (auto nal : tarvo::split_annexb(bytes)) {
        const uint8_t type = nal[0] & 0x1F;
        if (type == 9 && !current.nals.empty()) units.push_back(std::exchange(current, Unit{}));
        if (type == 5) current.keyframe = true;
        if ((type == 7 && !have_sps) || (type == 8 && !have_pps)) {
            (type == 7 ? have_sps : have_pps) = true;
            header.insert(header.end(), {0, 0, 0, 1});
            header.insert(header.end(), nal.begin(), nal.end());
        }
        current.nals.push_back(nal);
        current.size += 4 + nal.size();
    }
    if (!current.nals.empty()) units.push_back(std::move(current));
    return units;
}

// The input file mapped read-only, as a player reads a file: its pages come
// from the page cache without being zeroed and copied first.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) {
            void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (p != MAP_FAILED) {
                data_ = static_cast<const uint8_t*>(p);
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        if (fd >= 0) ::close(fd);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    std::span<const uint8_t> bytes() const { return {data_, size_}; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// User and system time of the whole process so far.
double process_cpu_seconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

uint32_t env_number(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

void BM_live_publish(benchmark::State& state) {
    const char* input = std::getenv("TARVO_BENCH_INPUT");
    const char* url = std::getenv("TARVO_BENCH_URL");
    if (!input || !url) {
        state.SkipWithError("TARVO_BENCH_INPUT et TARVO_BENCH_URL sont requis");
        return;
    }
    const uint32_t fps = env_number("TARVO_BENCH_FPS", 60);
    std::vector<uint8_t> header;
    const MappedFile file(input);
    const std::vector<Unit> units = split_units(file.bytes(), header);
    for (auto _ : state) {
        auto [sender, receiver] = tarvo::bounded_channel<tarvo::EncodedPacket>(tarvo::stream_channel_capacity(fps));
        tarvo::StreamContext ctx;
        ctx.receiver = std::move(receiver);
        ctx.capture.fps = fps;
        ctx.capture.bitrate = env_number("TARVO_BENCH_BITRATE", 6'000'000);
        ctx.resync = std::make_shared<std::atomic<bool>>(false);
        ctx.ring = std::make_shared<tarvo::ReplayRing>();
        {
            auto ring = ctx.ring->lock();
            ring->header = header;
            ring->width = env_number("TARVO_BENCH_WIDTH", 1920);
            ring->height = env_number("TARVO_BENCH_HEIGHT", 1080);
        }
        ctx.pc_sound = tarvo::make_audio_ring(5);
        ctx.microphone = tarvo::make_audio_ring(5);
        ctx.mic_enabled = std::make_shared<std::atomic<bool>>(false);
        ctx.origin = tarvo::qpc_now_100ns();
        const int64_t origin = ctx.origin;
        std::atomic<bool> stop{false};
        std::atomic<bool> connected{false};
        std::optional<std::string> result;
        const double cpu_before = process_cpu_seconds();
        std::thread stream([&] { result = tarvo::run_live_stream(tarvo::StreamTarget{url, "bench", 0}, ctx, stop, connected); });

        uint64_t dropped = 0;
        uint64_t late = 0;
        int64_t on_air = -1;
        const int64_t interval = 10'000'000 / fps;
        for (size_t i = 0; i < units.size(); ++i) {
            const int64_t due = static_cast<int64_t>(i) * interval;
            const int64_t wait = due - (tarvo::qpc_now_100ns() - origin);
            if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait / 10));
            if (tarvo::qpc_now_100ns() - origin - due > interval) ++late;
            if (sender.try_send(tarvo::EncodedPacket{units[i].annexb(), due, units[i].keyframe}) !=
                tarvo::TrySendStatus::Ok) {
                ++dropped;
            }
            if (on_air < 0 && connected) on_air = tarvo::qpc_now_100ns() - origin;
        }
        { auto gone = std::move(sender); }
        stream.join();
        const double cpu = process_cpu_seconds() - cpu_before;
        if (result) state.SkipWithError(result->c_str());
        state.counters["frames"] = double(units.size());
        state.counters["dropped"] = double(dropped);
        state.counters["late"] = double(late);
        state.counters["on_air_ms"] = double(on_air) / 10'000.0;
        state.counters["publish_cpu_s"] = cpu;
    }
}

}  // namespace

BENCHMARK(BM_live_publish)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
