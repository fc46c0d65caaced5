/*
 * Tests the audio capture path against a fake sound system. PacketPlacer turns each packet's
 * capture time into a frame index, counted from a session origin at the device rate. The thread
 * from spawn_audio_thread opens the default device, reads packets, converts them to stereo float
 * and writes them into the ring at those places. Tests seed the fake with a device, a format,
 * packets and failures, then start the thread with short waits. They poll until the queue empties
 * or the log fills, then stop and join before checking the ring, the fake's start and stop counts
 * and the logged lines.
 */
#include "engine/audio_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_audio_devices.h"

namespace tarvo {
namespace {

using platform::PlatformError;
using platform::AudioFlow;
using platform::AudioFormat;
using test::AudioStage;
using test::FakeAudioPacket;
using test::float_stereo_packet;

// Clock ticks are 100 ns, so one millisecond is 10,000 ticks.
constexpr int64_t kMs = 10'000;
constexpr int64_t kOrigin = 5'000'000'000;  // any point of the monotonic clock

// Two 32-bit float channels at 48 kHz, 8 bytes per frame.
const AudioFormat kFloatStereo48{2, 48'000, 8, 32, true};

// The first packet fills frames 0 to 479, so the next is expected at 480. A packet whose own place
// lies less than 20 ms (960 frames) from that point is moved to 480; at 29 ms its own place is
// 1,392, which is 912 frames off, so it is snapped. At 30 ms, exactly 960 frames off, it keeps its
// own place 1,440. A flagged discontinuity is always placed at its own time, so 15 ms gives 720.
TEST(PacketPlacer, SnapsSmallGapsAndKeepsLargeOnes) {
    struct Case {
        const char* what;
        int64_t second_at_ms;  // the first packet, 480 frames (10 ms), is at 0
        bool discontinuity;
        int64_t expected;
    };
    for (auto c : {Case{"5 ms late: right after the first", 15, false, 480},
                   Case{"5 ms early: right after the first", 5, false, 480},
                   Case{"19 ms late: right after the first", 29, false, 480},
                   Case{"20 ms late: at its own time", 30, false, 1'440},
                   Case{"30 ms late: a gap of silence", 40, false, 1'920},
                   Case{"discontinuity 5 ms late: at its own time", 15, true, 720}}) {
        PacketPlacer placer(48'000, kOrigin);
        EXPECT_EQ(placer.place(kOrigin, 480, false), 0) << c.what;
        EXPECT_EQ(placer.place(kOrigin + c.second_at_ms * kMs, 480, c.discontinuity), c.expected) << c.what;
    }
}

TEST(PacketPlacer, CountsFromTheOriginAtTheDeviceRate) {
    PacketPlacer placer(44'100, kOrigin);
    // 2 ms before the origin: a negative place, yet the next packet follows it.
    EXPECT_EQ(placer.place(kOrigin - 2 * kMs, 441, false), -88);
    EXPECT_EQ(placer.place(kOrigin + 8 * kMs + 1 * kMs, 441, false), 353);
    // 1.5 s on: 66,150 frames at 44.1 kHz.
    EXPECT_EQ(placer.place(kOrigin + 1'500 * kMs, 441, false), 66'150);
}

class AudioThreadTest : public ::testing::Test {
protected:
    // Joining in the destructor stops the thread even when an assertion ends the test early.
    ~AudioThreadTest() override { finish(); }

    void start(uint8_t source, bool enabled_at_start = true) {
        enabled->store(enabled_at_start);
        AudioThreadOptions options;
        options.open_devices = fake.opener();
        options.log = [this](std::string_view line) {
            std::lock_guard lock(log_mutex);
            log.emplace_back(line);
        };
        // The waits are short so that retries and device checks happen many times within a test's
        // few hundred milliseconds.
        options.poll = std::chrono::milliseconds(2);
        options.idle_wait = std::chrono::milliseconds(10);
        options.retry_wait = std::chrono::milliseconds(20);
        options.device_check = std::chrono::milliseconds(60);
        thread = spawn_audio_thread(source, ring, kOrigin, stop, enabled, options);
    }

    void finish() {
        stop->store(true);
        if (thread.joinable()) thread.join();
    }

    template <typename Pred>
    bool wait_until(Pred pred) {
        // Up to 1,000 tries 5 ms apart, about five seconds, then one last look.
        for (int i = 0; i < 1'000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return pred();
    }

    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex);
        return log;
    }

    // Reads the left sample of the single frame at session time t.
    float left_at(int64_t t) { return read_audio_locked(*ring, t, 1)[0].left; }

    test::FakeAudioSystem fake;
    std::shared_ptr<AudioRing> ring = make_audio_ring(20);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
    std::thread thread;
    std::mutex log_mutex;
    std::vector<std::string> log;
};

TEST_F(AudioThreadTest, WritesPacketsAtTheirCaptureTime) {
    fake.set_device(AudioFlow::Playback, "sink", kFloatStereo48);
    fake.push(AudioFlow::Playback, float_stereo_packet(480, 0.5f, 0.5f, kOrigin + 100 * kMs));
    fake.push(AudioFlow::Playback, float_stereo_packet(480, -0.5f, -0.5f, kOrigin + 113 * kMs));  // snapped to 110 ms
    fake.push(AudioFlow::Playback, float_stereo_packet(480, 0.25f, 0.25f, kOrigin + 200 * kMs));
    // Flagged silent, so its 0.9 values are written as zeros.
    auto silent = float_stereo_packet(480, 0.9f, 0.9f, kOrigin + 210 * kMs);
    silent.silent = true;
    fake.push(AudioFlow::Playback, silent);
    auto hole = float_stereo_packet(480, 0.9f, 0.9f, kOrigin + 220 * kMs);
    // A packet with no data also leaves silence in its place.
    hole.no_data = true;
    fake.push(AudioFlow::Playback, hole);
    fake.push(AudioFlow::Playback, float_stereo_packet(480, -0.5f, -0.5f, kOrigin - 20 * kMs));  // before the session
    start(kPcSoundSource);
    ASSERT_TRUE(wait_until([&] { return fake.queued(AudioFlow::Playback) == 0; }));
    finish();

    // The thread asked the device for a buffer of 2,000,000 ticks, that is 200 ms.
    EXPECT_EQ(fake.last_buffer_duration(), 2'000'000);
    // Writing ends at 230 ms, after the hole from 220 to 230 ms, so 230 × 48 = 11,040 frames. The
    // packet from before the session adds nothing.
    EXPECT_EQ(ring->written, 230 * 48);
    EXPECT_NEAR(left_at(100 * kMs), 0.5f, 1e-4);
    EXPECT_NEAR(left_at(109 * kMs), 0.5f, 1e-4);
    EXPECT_NEAR(left_at(110 * kMs), -0.5f, 1e-4);
    EXPECT_NEAR(left_at(119 * kMs), -0.5f, 1e-4);
    // Between the snapped packet's end at 120 ms and the next packet at 200 ms, the ring holds
    // silence.
    EXPECT_EQ(left_at(121 * kMs), 0.0f);
    EXPECT_EQ(left_at(199 * kMs), 0.0f);
    EXPECT_NEAR(left_at(200 * kMs), 0.25f, 1e-4);
    EXPECT_EQ(left_at(212 * kMs), 0.0f);
    EXPECT_EQ(left_at(225 * kMs), 0.0f);
    EXPECT_EQ(left_at(50 * kMs), 0.0f);
    EXPECT_TRUE(log_lines().empty());
}

// Builds a packet of n copies of one raw frame, with capture time `at`.
FakeAudioPacket frames_of(const std::vector<uint8_t>& frame, uint32_t n, int64_t at) {
    FakeAudioPacket p;
    p.frames = n;
    p.capture_time = at;
    p.bytes.resize(frame.size() * n);
    for (uint32_t i = 0; i < n; ++i) std::copy(frame.begin(), frame.end(), p.bytes.begin() + static_cast<std::ptrdiff_t>(i * frame.size()));
    return p;
}

template <typename T>
std::vector<uint8_t> bytes_of(std::initializer_list<T> values) {
    std::vector<uint8_t> out;
    out.resize(values.size() * sizeof(T));
    size_t at = 0;
    for (T v : values) {
        std::memcpy(out.data() + at, &v, sizeof(T));
        at += sizeof(T);
    }
    return out;
}

TEST(AudioThreadDevices, AnyDeviceFormatReachesTheRingAsStereo) {
    struct Case {
        const char* what;
        AudioFormat format;
        std::vector<uint8_t> frame;
        uint64_t capacity;
        float left, right;
    };
    // 16384 / 32768 = 0.5 and −8192 / 32768 = −0.25. In the 5.1 case the right side is the second
    // channel plus 0.707 × the third, 0.7363, while the left side is expected clamped to 1.0. The
    // 24-bit sample, read low byte first, is 0xC00000, and −4,194,304 / 8,388,608 = −0.5 on both
    // sides.
    std::vector<Case> cases{
        {"44.1 kHz 16-bit stereo", {2, 44'100, 4, 16, false}, bytes_of<int16_t>({16384, -8192}), 20u * 44'100, 0.5f, -0.25f},
        {"48 kHz float 5.1, clamped", {6, 48'000, 24, 32, true}, bytes_of<float>({0.5f, 0.1f, 0.9f, 1.0f, 1.0f, 1.0f}),
         20u * 48'000, 1.0f, 0.1f + 0.707f * 0.9f},
        {"96 kHz 24-bit mono", {1, 96'000, 3, 24, false}, {0x00, 0x00, 0xC0}, 20u * 96'000, -0.5f, -0.5f},
    };
    for (const auto& c : cases) {
        test::FakeAudioSystem fake;
        auto ring = make_audio_ring(20);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto enabled = std::make_shared<std::atomic<bool>>(true);
        fake.set_device(AudioFlow::Recording, "mic", c.format);
        // A tenth of a second of frames at the device's rate, starting at 100 ms.
        fake.push(AudioFlow::Recording, frames_of(c.frame, c.format.rate / 10, kOrigin + 100 * kMs));
        AudioThreadOptions options;
        options.open_devices = fake.opener();
        options.poll = std::chrono::milliseconds(2);
        auto t = spawn_audio_thread(kMicrophoneSource, ring, kOrigin, stop, enabled, options);
        for (int i = 0; i < 1'000 && fake.queued(AudioFlow::Recording) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop->store(true);
        t.join();
        EXPECT_EQ(ring->rate, c.format.rate) << c.what;
        // The ring follows the device, taking its rate and a capacity of 20 seconds of its frames.
        EXPECT_EQ(ring->capacity, c.capacity) << c.what;
        // written counts from the origin, so the 100 ms before the packet plus the packet itself
        // make two tenths of a second of device frames.
        EXPECT_EQ(ring->written, static_cast<int64_t>(c.format.rate / 10 + c.format.rate / 10)) << c.what;
        // Read as 48 kHz in the middle of the packet.
        auto out = read_audio_locked(*ring, 150 * kMs, 480);
        ASSERT_EQ(out.size(), 480u);
        for (auto& f : out) {
            EXPECT_NEAR(f.left, c.left, 1e-4) << c.what;
            EXPECT_NEAR(f.right, c.right, 1e-4) << c.what;
        }
    }
}

// Each stage's failure gives one line: the source's name, the stage's word and the error text with
// its code. The two read stages share the word "lecture".
TEST_F(AudioThreadTest, EachFailingStepIsLoggedOnceWithItsStageAndRetried) {
    struct Case {
        AudioStage stage;
        const char* text;
    };
    const PlatformError denied{0x80070005u, "Accès refusé."};
    for (auto c : {Case{AudioStage::Devices, "Micro : périphériques audio (Accès refusé. (0x80070005))"},
                   Case{AudioStage::Endpoint, "Micro : aucun périphérique (Accès refusé. (0x80070005))"},
                   Case{AudioStage::Activate, "Micro : activation (Accès refusé. (0x80070005))"},
                   Case{AudioStage::Format, "Micro : format (Accès refusé. (0x80070005))"},
                   Case{AudioStage::Initialize, "Micro : initialisation (Accès refusé. (0x80070005))"},
                   Case{AudioStage::Capture, "Micro : capture (Accès refusé. (0x80070005))"},
                   Case{AudioStage::Start, "Micro : démarrage (Accès refusé. (0x80070005))"},
                   Case{AudioStage::NextSize, "Micro : lecture (Accès refusé. (0x80070005))"},
                   Case{AudioStage::GetBuffer, "Micro : lecture (Accès refusé. (0x80070005))"}}) {
        test::FakeAudioSystem fresh;
        // Each case gets a fresh fake and a cleared log. stop is reset because the previous case's
        // finish() set it.
        fake = fresh;
        {
            std::lock_guard lock(log_mutex);
            log.clear();
        }
        stop->store(false);
        fake.set_device(AudioFlow::Recording, "mic", kFloatStereo48);
        fake.fail(c.stage, denied);
        fake.push(AudioFlow::Recording, float_stereo_packet(48, 0.5f, 0.5f, kOrigin));
        start(kMicrophoneSource);
        ASSERT_TRUE(wait_until([&] { return !log_lines().empty(); })) << c.text;
        // Several retries later, still one line.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(log_lines(), std::vector<std::string>{c.text});
        // A device that had started is stopped again before the next try.
        EXPECT_TRUE(wait_until([&] {
            // Every start has been matched by a stop, so a failure after starting does not leave
            // the device running.
            return !fake.capturing(AudioFlow::Recording) && fake.stops(AudioFlow::Recording) == fake.starts(AudioFlow::Recording);
        })) << c.text;
        // The device comes back: the thread opens it on its next try.
        fake.clear_failure();
        // Once the failure is cleared, the next retry opens the device.
        EXPECT_TRUE(wait_until([&] { return fake.capturing(AudioFlow::Recording); })) << c.text;
        finish();
    }
}

TEST_F(AudioThreadTest, DifferentFailuresAreLoggedEachTime) {
    // No microphone at all, then a device that cannot be activated, then none again.
    start(kMicrophoneSource);
    ASSERT_TRUE(wait_until([&] { return log_lines().size() == 1; }));
    // Sleeping past a device check shows that a repeated, identical failure is not logged again.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    fake.fail(AudioStage::Activate, PlatformError{0x88890004u, ""});
    fake.set_device(AudioFlow::Recording, "mic", kFloatStereo48);
    ASSERT_TRUE(wait_until([&] { return log_lines().size() == 2; }));
    fake.set_device(AudioFlow::Recording, std::nullopt);
    fake.clear_failure();
    ASSERT_TRUE(wait_until([&] { return log_lines().size() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // An error with an empty message is shown by its code alone.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"Micro : aucun périphérique (Élément introuvable. (0x80070490))",
                                                    "Micro : activation (0x88890004)",
                                                    "Micro : aucun périphérique (Élément introuvable. (0x80070490))"}));
}

TEST_F(AudioThreadTest, UnusableFormatIsAFormatFailure) {
    // A rate of 0 cannot be used, so it is logged as a format failure and the ring keeps its 48
    // kHz.
    fake.set_device(AudioFlow::Playback, "sink", AudioFormat{2, 0, 8, 32, true});
    start(kPcSoundSource);
    ASSERT_TRUE(wait_until([&] { return !log_lines().empty(); }));
    EXPECT_EQ(log_lines()[0], "Son du PC : format (0x00000000)");
    EXPECT_EQ(ring->rate, 48'000u);
}

TEST_F(AudioThreadTest, ReopensWhenTheDefaultDeviceChanges) {
    fake.set_device(AudioFlow::Playback, "speakers", kFloatStereo48);
    start(kPcSoundSource);
    ASSERT_TRUE(wait_until([&] { return fake.open_id(AudioFlow::Playback) == "speakers"; }));
    fake.set_device(AudioFlow::Playback, "headset", AudioFormat{2, 44'100, 8, 32, true});
    ASSERT_TRUE(wait_until([&] { return fake.open_id(AudioFlow::Playback) == "headset"; }));
    // The old device is stopped once and the new one started.
    EXPECT_EQ(fake.starts(AudioFlow::Playback), 2);
    EXPECT_EQ(fake.stops(AudioFlow::Playback), 1);
    EXPECT_TRUE(log_lines().empty());
    {
        std::lock_guard lock(ring->mutex);
        EXPECT_EQ(ring->rate, 44'100u);
    }
    // A default device that cannot be looked up keeps the open one.
    fake.set_device(AudioFlow::Playback, std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fake.open_id(AudioFlow::Playback), "headset");
    EXPECT_EQ(fake.starts(AudioFlow::Playback), 2);
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(AudioThreadTest, LooksAtTheDefaultDeviceOnlyAfterAReportedChange) {
    fake.set_device(AudioFlow::Playback, "speakers", kFloatStereo48);
    start(kPcSoundSource);
    ASSERT_TRUE(wait_until([&] { return fake.open_id(AudioFlow::Playback) == "speakers"; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // several device checks
    // The default device is looked up once at opening, and without a reported change it is not
    // looked up again.
    EXPECT_EQ(fake.lookups(AudioFlow::Playback), 1) << "looked again with no change reported";

    // A reported change that leaves this flow's device as it was: one look, no reopening.
    fake.set_device(AudioFlow::Recording, "mic", kFloatStereo48);
    // A change reported on the recording side still makes the playback side look once. It does not
    // reopen, since its device is unchanged.
    ASSERT_TRUE(wait_until([&] { return fake.lookups(AudioFlow::Playback) == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fake.lookups(AudioFlow::Playback), 2);
    EXPECT_EQ(fake.starts(AudioFlow::Playback), 1);

    // A sound system that cannot tell is asked at every check, and a new
    // device is still followed.
    fake.report_changes(false);
    // Without change reports, the default device is looked up at every 60-ms check.
    ASSERT_TRUE(wait_until([&] { return fake.lookups(AudioFlow::Playback) >= 5; }));
    EXPECT_EQ(fake.starts(AudioFlow::Playback), 1);
    fake.set_device(AudioFlow::Playback, "headset", kFloatStereo48);
    ASSERT_TRUE(wait_until([&] { return fake.open_id(AudioFlow::Playback) == "headset"; }));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(AudioThreadTest, MicrophoneSwitchClosesAndReopensTheDevice) {
    fake.set_device(AudioFlow::Recording, "mic", kFloatStereo48);
    start(kMicrophoneSource, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(fake.starts(AudioFlow::Recording), 0) << "a disabled microphone is not opened";

    enabled->store(true);
    fake.push(AudioFlow::Recording, float_stereo_packet(480, 0.5f, 0.5f, kOrigin + 100 * kMs));
    ASSERT_TRUE(wait_until([&] { return std::abs(left_at(105 * kMs) - 0.5f) < 1e-4; }));

    enabled->store(false);
    // Switching the microphone off stops the device.
    ASSERT_TRUE(wait_until([&] { return !fake.capturing(AudioFlow::Recording); }));
    EXPECT_EQ(fake.stops(AudioFlow::Recording), 1);
    fake.push(AudioFlow::Recording, float_stereo_packet(480, -0.5f, -0.5f, kOrigin + 300 * kMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(fake.queued(AudioFlow::Recording), 1u) << "nothing is read while switched off";
    EXPECT_NEAR(left_at(105 * kMs), 0.5f, 1e-4) << "the ring keeps its frames";
    EXPECT_EQ(left_at(300 * kMs), 0.0f);

    enabled->store(true);
    // Switching on again starts the device a second time, and the packet queued meanwhile lands at
    // 300 ms.
    ASSERT_TRUE(wait_until([&] { return std::abs(left_at(305 * kMs) + 0.5f) < 1e-4; }));
    EXPECT_EQ(fake.starts(AudioFlow::Recording), 2);
    EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace tarvo
