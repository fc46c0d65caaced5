// A sine played into a sound server sink, with the moment it was heard.
// Header-only: whoever includes it links libpulse-simple.
#pragma once

#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace tarvo::test {

// Sound played into a sink with a small server-side buffer: silence until
// beep() is called, then a sine of `seconds`; each beep() starts a new one.
// Each write waits while the server's buffer is full, so the player never
// runs ahead of what the sink plays. The moment the sine's first frame is
// heard comes from the stream's own timing: after each write during the
// first 200 ms of the sine, the stream's latency reaches the last frame
// written, and the frames written since the first one say how long before
// that the first was heard. A clock read that runs late (the thread was
// preempted after asking for the latency) only makes an estimate later, so
// the earliest estimate is kept.
class BeepPlayer {
public:
    BeepPlayer(const char* sink, double freq, double seconds, const char* client = "tarvo test")
        : freq_(freq), beep_frames_(size_t(seconds * kRate)) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // server defaults for what is not set
        attr.tlength = uint32_t(pa_usec_to_bytes(10'000, &spec));
        int error = 0;
        stream_ = pa_simple_new(nullptr, client, PA_STREAM_PLAYBACK, sink, "beep", &spec, nullptr, &attr, &error);
        if (stream_) thread_ = std::thread([this] { run(); });
    }
    ~BeepPlayer() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (stream_) pa_simple_free(stream_);
    }
    bool ok() const { return stream_ != nullptr; }
    void beep() {
        onset_heard_ = 0;
        wanted_ = true;
    }
    // When the latest beep's first frame reached the sink (monotonic 100-ns clock); 0 before.
    int64_t onset_heard() const { return onset_heard_.load(); }

private:
    static constexpr uint32_t kRate = 48'000;
    static constexpr size_t kBlock = 240;             // 5 ms
    static constexpr size_t kEstimateFrames = 9'600;  // 200 ms

    void run() {
        size_t played = beep_frames_;
        size_t since_onset = kEstimateFrames;  // frames written from the latest beep's first one on
        int64_t earliest = 0;                  // the latest beep's earliest estimate so far
        std::vector<int16_t> block(kBlock * 2);
        while (!done_) {
            if (wanted_.exchange(false)) {
                played = 0;
                since_onset = 0;
                earliest = 0;
                onset_heard_ = 0;
            }
            for (size_t i = 0; i < kBlock; ++i) {
                int16_t v = 0;
                if (played < beep_frames_) {
                    v = int16_t(std::lround(16'000 * std::sin(2 * M_PI * freq_ * double(played) / kRate)));
                    ++played;
                }
                block[2 * i] = block[2 * i + 1] = v;
            }
            int error = 0;
            if (pa_simple_write(stream_, block.data(), block.size() * 2, &error) < 0) return;
            if (since_onset < kEstimateFrames) {
                since_onset += kBlock;
                const pa_usec_t latency = pa_simple_get_latency(stream_, &error);
                if (latency == pa_usec_t(-1)) continue;
                const int64_t estimate =
                    monotonic_100ns() + int64_t(latency) * 10 - int64_t(since_onset) * 10'000'000 / kRate;
                if (earliest == 0 || estimate < earliest) {
                    earliest = estimate;
                    onset_heard_ = estimate;
                }
            }
        }
    }
    double freq_;
    size_t beep_frames_;
    pa_simple* stream_ = nullptr;
    std::atomic<bool> done_{false}, wanted_{false};
    std::atomic<int64_t> onset_heard_{0};
    std::thread thread_;
};

}  // namespace tarvo::test
