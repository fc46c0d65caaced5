// The audio threads against a real PulseAudio server: tones played into its
// null sinks with paplay must land in the right ring at the right time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "audio_signal.h"
#include "clip_rings.h"
#include "base/clock.h"
#include "engine/audio_capture.h"
#include "testkit/host_peers.h"
#include "testkit/playback_capture.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

constexpr int64_t kMs = 10'000;

bool pulse_available() {
    return platform::open_audio_devices().ok();
}

// The devices as the backend names them: the default sink's monitor and the
// default source, in the null sinks' format. (Part of the one test that
// changes the server's defaults, so that no other test sees them moved.)
void expect_default_devices() {
    auto devices = platform::open_audio_devices();
    ASSERT_TRUE(devices.ok());
    struct Case {
        platform::AudioFlow flow;
        const char* id;
    };
    for (auto c : {Case{platform::AudioFlow::Playback, "tarvo_pc.monitor"}, Case{platform::AudioFlow::Recording, "tarvo_mic.monitor"}}) {
        auto endpoint = (*devices)->default_endpoint(c.flow);
        ASSERT_TRUE(endpoint.ok());
        EXPECT_EQ((*endpoint)->id(), c.id);
        auto client = (*endpoint)->activate();
        ASSERT_TRUE(client.ok());
        auto mix = (*client)->mix_format();
        ASSERT_TRUE(mix.ok());
        const platform::AudioFormat& format = *mix;
        // The null sinks run at 48 kHz, two channels of 16-bit samples.
        EXPECT_EQ(format.rate, 48'000u);
        EXPECT_EQ(format.channels, 2u);
        EXPECT_EQ(format.bits_per_sample, 16u);
        EXPECT_EQ(format.block_align, 4u);
        EXPECT_FALSE(format.is_float);
    }
}

// The sources this process's capture streams read from, by name, as the
// sound server lists them (other processes' streams are left out).
std::multiset<std::string> our_capture_sources() {
    using nlohmann::json;
    const json sources = json::parse(test::run_tool("pactl -f json list sources").out, nullptr, false);
    const json outputs = json::parse(test::run_tool("pactl -f json list source-outputs").out, nullptr, false);
    std::multiset<std::string> names;
    if (!sources.is_array() || !outputs.is_array()) return names;
    const std::string pid = std::to_string(::getpid());
    for (const json& out : outputs) {
        if (out.value("/properties/application.process.id"_json_pointer, std::string()) != pid) continue;
        for (const json& source : sources) {
            if (source.value("index", -1) == out.value("source", -2)) names.insert(source.value("name", std::string()));
        }
    }
    return names;
}

// Waits up to 10 s for this process's capture streams to read from `wanted`.
bool captures_from(const std::multiset<std::string>& wanted) {
    return test::wait_until([&] { return our_capture_sources() == wanted; }, std::chrono::seconds(10));
}

class PulseCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER(pulse_available(), "PulseAudio");
        // A primer first: a sink starts a stream by skipping part of its
        // first sound (a null sink renders ahead), so the primer is not
        // measured; what follows it plays on the sink's clock.
        test::write_file(pattern_, test::pattern_wav({{500, 1.0}, {0, 0.3}, {1'000, 0.5}, {0, 0.3}, {1'500, 0.25}, {0, 0.2}}, 0.5));
        AudioThreadOptions options;
        options.log = [this](std::string_view line) {
            std::lock_guard lock(log_mutex_);
            log_.emplace_back(line);
        };
        options.device_check = std::chrono::milliseconds(200);
        origin_ = monotonic_100ns();
        pc_thread_ = spawn_audio_thread(kPcSoundSource, pc_, origin_, stop_, always_, options);
        mic_thread_ = spawn_audio_thread(kMicrophoneSource, mic_, origin_, stop_, mic_on_, options);
    }

    void TearDown() override {
        stop_->store(true);
        if (pc_thread_.joinable()) pc_thread_.join();
        if (mic_thread_.joinable()) mic_thread_.join();
        test::run_tool("pactl set-default-sink tarvo_pc >/dev/null 2>&1");
    }

    static int64_t written(AudioRing& ring) {
        std::lock_guard lock(ring.mutex);
        return ring.written;
    }

    // Plays the pattern into a sink: the session times at which paplay
    // started and ended, which only bound where to look for it. Returns once
    // the ring holds sound up to 200 ms past paplay's end (paplay ends once
    // the server played it all), however late the capture runs.
    struct Played {
        int64_t start = 0;
        int64_t end = 0;
    };
    Played play(const std::string& sink, AudioRing& ring) {
        const std::string cmd = "paplay --device=" + sink + " " + test::shell_quote(pattern_.string());
        Played p;
        p.start = monotonic_100ns() - origin_;
        EXPECT_EQ(test::run_tool(cmd).exit_code, 0) << cmd;
        p.end = monotonic_100ns() - origin_;
        EXPECT_TRUE(test::ring_reaches(ring, p.end + 200 * kMs)) << "the ring stopped taking sound";
        return p;
    }

    // Left channel from `from` for `ms` milliseconds, as the clip writer reads it.
    static std::vector<float> left(AudioRing& ring, int64_t from, int64_t ms) {
        std::vector<float> out;
        for (auto& f : read_audio_locked(ring, from, static_cast<size_t>(ms * 48))) out.push_back(f.left);
        return out;
    }

    // The stretches of sound louder than 0.05 in a span, as session times of
    // their first and last frames (a sine's zero crossings do not split one).
    struct Heard {
        int64_t first = 0;
        int64_t last = 0;
        double ms() const { return static_cast<double>(last - first) / kMs; }
    };
    static std::vector<Heard> heard(AudioRing& ring, int64_t from, int64_t ms) {
        auto x = left(ring, from, ms);
        std::vector<Heard> out;
        constexpr int64_t kSplit = 10 * kMs;
        for (size_t i = 0; i < x.size(); ++i) {
            if (std::abs(x[i]) <= 0.05f) continue;
            const int64_t t = from + static_cast<int64_t>(i) * 10'000'000 / 48'000;
            if (out.empty() || t - out.back().last > kSplit) out.push_back({t, t});
            out.back().last = t;
        }
        return out;
    }
    // Everything between paplay's start and the end of what play() waited
    // for: the sound cannot have been heard before paplay started, and a
    // capture time that errs late by more than 200 ms leaves the window.
    static std::vector<Heard> heard(AudioRing& ring, const Played& p) {
        return heard(ring, p.start, (p.end - p.start) / kMs + 200);
    }
    static bool silent(AudioRing& ring, const Played& p) {
        return test::rms(left(ring, p.start - 500 * kMs, (p.end - p.start) / kMs + 700)) < 1e-3;
    }
    static std::string describe(const std::vector<Heard>& stretches) {
        std::string out;
        for (const Heard& h : stretches) out += std::to_string(h.first / kMs) + "+" + std::to_string(int(h.ms())) + "ms ";
        return out;
    }

    // The pattern as one ring shows it, timed against itself: after the
    // primer (whatever the sink left of it), 0.3 s of silence, a 0.5-s tone
    // of 1 kHz, 0.3 s of silence, a 0.25-s tone of 1.5 kHz, nothing else.
    // Returns the two measured tones.
    std::vector<Heard> expect_pattern(AudioRing& ring, const Played& p, const char* what) {
        SCOPED_TRACE(what);
        auto tones = heard(ring, p);
        std::printf("%s: %s\n", what, describe(tones).c_str());
        RecordProperty(what, describe(tones));
        // What the sink left of the primer comes first, if anything: a new
        // stream's start is not played evenly (the sink skips ahead or plays
        // a few ms twice when it renders again with the new stream mixed in,
        // a player just started may fall short), so it is only bounded, by
        // its 1 s and the 20 ms within which packets are placed end to end.
        if (tones.size() < 2) {
            ADD_FAILURE() << "two tones after the primer wanted: " << describe(tones);
            return {};
        }
        double primer_ms = 0;
        for (size_t i = 0; i + 2 < tones.size(); ++i) primer_ms += tones[i].ms();
        EXPECT_LE(primer_ms, 1'020.0) << "more than the primer before the two tones: " << describe(tones);
        tones.erase(tones.begin(), tones.end() - 2);
        EXPECT_NEAR(tones[0].ms(), 500.0, 5.0) << describe(tones);
        EXPECT_NEAR(static_cast<double>(tones[1].first - tones[0].last) / kMs, 300.0, 5.0) << describe(tones);
        EXPECT_NEAR(tones[1].ms(), 250.0, 5.0) << describe(tones);
        const auto first = left(ring, tones[0].first + 50 * kMs, 300);
        EXPECT_EQ(test::dominant_frequency(first, 48'000), 1'000);
        EXPECT_GT(test::rms(first), 0.25);
        const auto second = left(ring, tones[1].first + 50 * kMs, 150);
        EXPECT_EQ(test::dominant_frequency(second, 48'000), 1'500);
        EXPECT_GT(test::rms(second), 0.25);
        return tones;
    }

    test::TempDir tmp_;
    std::filesystem::path pattern_ = tmp_ / "pattern.wav";
    std::shared_ptr<AudioRing> pc_ = make_audio_ring(20);
    std::shared_ptr<AudioRing> mic_ = make_audio_ring(20);
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> always_ = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> mic_on_ = std::make_shared<std::atomic<bool>>(true);
    int64_t origin_ = 0;
    std::thread pc_thread_, mic_thread_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

// The reader sleeps until the server hands data over, not for its whole limit:
// each wait returns with packets to read, long before the limit. A reader that
// comes late reads several hand-overs at once; its next wait is still for new
// data, not woken by the hand-overs it has already read.
TEST(PulseCaptureWait, AWaitEndsWhenTheServerHandsDataOver) {
    TARVO_REQUIRE_PEER(pulse_available(), "PulseAudio");
    test::PlaybackCapture device;
    const std::string opened = device.open();
    ASSERT_EQ(opened, "");
    platform::AudioCaptureClient& capture = *device.capture;
    constexpr auto kLimit = std::chrono::seconds(30);
    for (int round = 0; round < 6; ++round) {
        const auto before = std::chrono::steady_clock::now();
        capture.wait_for_data(kLimit);
        EXPECT_LT(std::chrono::steady_clock::now() - before, kLimit) << round;
        auto frames = capture.next_packet_size();
        ASSERT_TRUE(frames.ok());
        EXPECT_GT(*frames, 0u) << "woken without data, round " << round;
        // Odd rounds read late, after several of the server's 20-ms hand-overs.
        if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Everything read: the next wait needs new data.
        while (*frames > 0) {
            auto packet = capture.get_buffer();
            ASSERT_TRUE(packet.ok());
            capture.release_buffer(packet->frames);
            frames = capture.next_packet_size();
            ASSERT_TRUE(frames.ok());
        }
    }
}

// The pattern is timed by the sound server, so what a ring shows is checked
// against the pattern itself: its stretches keep their lengths and their
// spacing when placed by the capture's times, whatever the load on the
// machine; paplay's start and end only say where to look.
TEST_F(PulseCaptureTest, TonesLandInTheirOwnRingAtTheirTime) {
    expect_default_devices();
    ASSERT_TRUE(test::wait_until([&] { return written(*pc_) > 0 && written(*mic_) > 0; }, std::chrono::seconds(10)))
        << "both threads capture";

    // PC sound: the pattern shows in the PC-sound ring only.
    const Played pc = play("tarvo_pc", *pc_);
    expect_pattern(*pc_, pc, "PC-sound ring");
    EXPECT_TRUE(silent(*mic_, pc)) << "PC sound leaked into the microphone ring";

    // Microphone: the other way round.
    const Played mic = play("tarvo_mic", *mic_);
    const auto mic_tones = expect_pattern(*mic_, mic, "microphone ring");
    EXPECT_TRUE(silent(*pc_, mic)) << "the microphone leaked into the PC-sound ring";

    // A new default playback device and the microphone switched off: the
    // PC-sound thread follows the device, the microphone captures nothing
    // more and keeps its earlier tones. (The device changes first, so that the
    // sink always has a capture stream on its monitor: a null sink without
    // one renders seconds ahead and would hold the pattern back.)
    ASSERT_TRUE(captures_from({"tarvo_mic.monitor", "tarvo_pc.monitor"})) << "two capture streams at the start";
    ASSERT_EQ(test::run_tool("pactl set-default-sink tarvo_mic").exit_code, 0);
    ASSERT_TRUE(captures_from({"tarvo_mic.monitor", "tarvo_mic.monitor"})) << "the PC-sound thread did not follow the default device";
    mic_on_->store(false);
    ASSERT_TRUE(captures_from({"tarvo_mic.monitor"})) << "the switched-off microphone kept its stream";
    const Played moved = play("tarvo_mic", *pc_);
    expect_pattern(*pc_, moved, "PC-sound ring after the device change");
    EXPECT_TRUE(silent(*mic_, moved)) << "a switched-off microphone was captured";
    if (!mic_tones.empty()) {
        EXPECT_GT(test::rms(left(*mic_, mic_tones[0].first + 50 * kMs, 300)), 0.25);
    }

    std::lock_guard lock(log_mutex_);
    EXPECT_TRUE(log_.empty()) << log_.front();
}

TEST(PulseCaptureErrors, NoServerIsLoggedAsTheDeviceListStage) {
    test::ScopedEnv env("PULSE_SERVER", "unix:/nonexistent/tarvo-no-pulse");
    auto ring = make_audio_ring(20);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto enabled = std::make_shared<std::atomic<bool>>(true);
    std::mutex m;
    std::vector<std::string> lines;
    AudioThreadOptions options;
    options.log = [&](std::string_view line) {
        std::lock_guard lock(m);
        lines.emplace_back(line);
    };
    auto t = spawn_audio_thread(kPcSoundSource, ring, monotonic_100ns(), stop, enabled, options);
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard lock(m);
            if (!lines.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop->store(true);
    t.join();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "Son du PC : périphériques audio (";
    EXPECT_EQ(lines[0].substr(0, prefix.size()), prefix) << lines[0];
    EXPECT_NE(lines[0].find(" (0x00000006))"), std::string::npos) << lines[0];  // connection refused
    EXPECT_EQ(ring->written, 0);
}

}  // namespace
}  // namespace tarvo
