// The audio threads against a real PulseAudio server: tones played into its
// null sinks with paplay must land in the right ring at the right time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "audio_signal.h"
#include "base/clock.h"
#include "engine/audio_capture.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

constexpr int64_t kMs = 10'000;

bool pulse_available() {
    return platform::open_audio_devices().ok();
}

// A 48 kHz 16-bit stereo WAV file of a sine.
void write_tone_wav(const std::filesystem::path& path, double freq, double seconds, double amplitude) {
    const uint32_t frames = static_cast<uint32_t>(seconds * 48'000);
    const auto tone = test::sine(freq, 48'000, frames, amplitude);
    std::string pcm;
    for (float v : tone) {
        const auto s = static_cast<int16_t>(v * 32767);
        for (int ch = 0; ch < 2; ++ch) {
            pcm.push_back(static_cast<char>(s & 0xff));
            pcm.push_back(static_cast<char>((s >> 8) & 0xff));
        }
    }
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    std::string wav = "RIFF" + u32(36 + static_cast<uint32_t>(pcm.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(2) + u32(48'000) +
                      u32(192'000) + u16(4) + u16(16) + "data" + u32(static_cast<uint32_t>(pcm.size())) + pcm;
    test::write_file(path, wav);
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

class PulseCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER(pulse_available(), "PulseAudio");
        write_tone_wav(tone_, 1'000, 0.5, 0.5);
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

    // Plays the tone into a sink: the session times at which paplay started and ended.
    struct Played {
        int64_t start = 0;
        int64_t end = 0;
    };
    Played play(const std::string& sink) {
        const std::string cmd = "paplay --device=" + sink + " " + test::shell_quote(tone_.string());
        Played p;
        p.start = monotonic_100ns() - origin_;
        EXPECT_EQ(test::run_tool(cmd).exit_code, 0) << cmd;
        p.end = monotonic_100ns() - origin_;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return p;
    }

    // Left channel from `from` for `ms` milliseconds, as the clip writer reads it.
    static std::vector<float> left(AudioRing& ring, int64_t from, int64_t ms) {
        std::vector<float> out;
        for (auto& f : read_audio_locked(ring, from, static_cast<size_t>(ms * 48))) out.push_back(f.left);
        return out;
    }

    // Session times of the first and the last frame louder than 0.05 in a
    // span; -1 when there is none.
    struct Heard {
        int64_t first = -1;
        int64_t last = -1;
    };
    static Heard heard(AudioRing& ring, int64_t from, int64_t ms) {
        auto x = left(ring, from, ms);
        Heard h;
        for (size_t i = 0; i < x.size(); ++i) {
            if (std::abs(x[i]) <= 0.05f) continue;
            const int64_t t = from + static_cast<int64_t>(i) * 10'000'000 / 48'000;
            if (h.first < 0) h.first = t;
            h.last = t;
        }
        return h;
    }

    test::TempDir tmp_;
    std::filesystem::path tone_ = tmp_ / "tone.wav";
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
// each wait returns with packets to read, long before the limit.
TEST(PulseCaptureWait, AWaitEndsWhenTheServerHandsDataOver) {
    TARVO_REQUIRE_PEER(pulse_available(), "PulseAudio");
    auto devices = platform::open_audio_devices();
    ASSERT_TRUE(devices.ok());
    auto endpoint = (*devices)->default_endpoint(platform::AudioFlow::Playback);
    ASSERT_TRUE(endpoint.ok());
    auto activated = (*endpoint)->activate();
    ASSERT_TRUE(activated.ok());
    platform::AudioClient& client = **activated;
    auto format = client.mix_format();
    ASSERT_TRUE(format.ok());
    ASSERT_TRUE(client.initialize(*format, 2'000'000).ok());
    auto opened = client.capture_client();
    ASSERT_TRUE(opened.ok());
    platform::AudioCaptureClient& capture = **opened;
    ASSERT_TRUE(client.start().ok());
    constexpr auto kLimit = std::chrono::seconds(30);
    for (int round = 0; round < 5; ++round) {
        const auto before = std::chrono::steady_clock::now();
        capture.wait_for_data(kLimit);
        EXPECT_LT(std::chrono::steady_clock::now() - before, kLimit) << round;
        auto frames = capture.next_packet_size();
        ASSERT_TRUE(frames.ok());
        EXPECT_GT(*frames, 0u) << "woken without data, round " << round;
        // Everything read: the next wait needs new data.
        while (*frames > 0) {
            auto packet = capture.get_buffer();
            ASSERT_TRUE(packet.ok());
            capture.release_buffer(packet->frames);
            frames = capture.next_packet_size();
            ASSERT_TRUE(frames.ok());
        }
    }
    client.stop();
}

TEST_F(PulseCaptureTest, TonesLandInTheirOwnRingAtTheirTime) {
    expect_default_devices();
    for (int i = 0; i < 300 && (written(*pc_) == 0 || written(*mic_) == 0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(written(*pc_), 0) << "the PC-sound thread captures";
    ASSERT_GT(written(*mic_), 0) << "the microphone thread captures";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // PC sound: the tone shows in the PC-sound ring only, placed between the
    // start of paplay and its end (paplay ends once the server played it all).
    const Played pc = play("tarvo_pc");
    const Heard pc_heard = heard(*pc_, pc.start - 500 * kMs, (pc.end - pc.start) / kMs + 1'000);
    ASSERT_GE(pc_heard.first, 0) << "no tone in the PC-sound ring";
    const double onset_ms = static_cast<double>(pc_heard.first - pc.start) / kMs;
    const double end_ms = static_cast<double>(pc_heard.last - pc.end) / kMs;
    std::printf("PC-sound ring: tone from %+.1f ms after paplay started to %+.1f ms after it ended\n", onset_ms, end_ms);
    RecordProperty("pc_onset_after_start_ms", std::to_string(onset_ms));
    RecordProperty("pc_end_after_exit_ms", std::to_string(end_ms));
    EXPECT_GT(onset_ms, -60.0);
    EXPECT_LT(end_ms, 60.0);
    EXPECT_NEAR(static_cast<double>(pc_heard.last - pc_heard.first) / kMs, 500.0, 30.0) << "the tone lasts 0.5 s";
    auto pc_tone = left(*pc_, pc_heard.first + 50 * kMs, 300);
    EXPECT_EQ(test::dominant_frequency(pc_tone, 48'000), 1'000);
    EXPECT_GT(test::rms(pc_tone), 0.25);
    EXPECT_LT(test::rms(left(*mic_, pc.start - 100 * kMs, (pc.end - pc.start) / kMs + 200)), 1e-3) << "PC sound leaked into the microphone ring";

    // Microphone: the other way round.
    const Played mic = play("tarvo_mic");
    const int64_t mic_ms = (mic.end - mic.start) / kMs + 200;
    const Heard mic_heard = heard(*mic_, mic.start - 100 * kMs, mic_ms);
    ASSERT_GE(mic_heard.first, 0) << "no tone in the microphone ring";
    auto mic_tone = left(*mic_, mic_heard.first + 50 * kMs, 300);
    EXPECT_EQ(test::dominant_frequency(mic_tone, 48'000), 1'000);
    EXPECT_GT(test::rms(mic_tone), 0.25);
    EXPECT_LT(test::rms(left(*pc_, mic.start - 100 * kMs, mic_ms)), 1e-3) << "the microphone leaked into the PC-sound ring";

    // A new default playback device and the microphone switched off: the
    // PC-sound thread follows the device, the microphone captures nothing
    // more and keeps its earlier tone. (The device changes first, so that the
    // sink always has a capture stream on its monitor: a null sink without
    // one renders seconds ahead and would hold the tone back.)
    ASSERT_EQ(test::run_tool("pactl set-default-sink tarvo_mic").exit_code, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    mic_on_->store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Played moved = play("tarvo_mic");
    const int64_t moved_ms = (moved.end - moved.start) / kMs + 200;
    const Heard moved_heard = heard(*pc_, moved.start - 100 * kMs, moved_ms);
    EXPECT_GE(moved_heard.first, 0) << "the PC-sound thread did not follow the default device";
    EXPECT_LT(test::rms(left(*mic_, moved.start - 100 * kMs, moved_ms)), 1e-3) << "a switched-off microphone was captured";
    EXPECT_GT(test::rms(left(*mic_, mic_heard.first + 50 * kMs, 300)), 0.25);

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
