/*
 * Tests the audio ring, a fixed store of 16-bit stereo samples indexed by absolute frame number.
 * write_audio_frames writes at a frame index, and read_audio reads at a session time in ticks of
 * kSecond per second, producing 48 kHz frames. ring->written is one past the newest frame written;
 * only the last capacity frames before it can be read. The tests cover sizing, float-to-integer
 * clamping, silence outside the held range and in gaps, late and oversized packets, negative
 * targets, rate changes, and reading a 44.1 kHz ring.
 */
#include "engine/audio_ring.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio_signal.h"

namespace tarvo {
namespace {

// 10^7 ticks per second, so one tick is 100 ns, and one 48 kHz frame is about 208.33 ticks.
constexpr int64_t kSecond = 10'000'000;

std::vector<StereoFrame> constant(size_t n, float left, float right) { return std::vector<StereoFrame>(n, StereoFrame{left, right}); }

// Takes the left channel alone, for frequency analysis in the last test.
std::vector<float> lefts(const std::vector<StereoFrame>& frames) {
    std::vector<float> out;
    for (auto& f : frames) out.push_back(f.left);
    return out;
}

// Session time of frame index f at 48 kHz.
int64_t time_of(int64_t f) { return f * kSecond / 48'000; }

TEST(AudioRing, CoversBufferSecondsAtFortyEightKilohertz) {
    struct Case {
        uint32_t seconds;
        uint64_t frames;
    };
    // Capacity is seconds × 48,000: 70 s gives 3,360,000 frames and 310 s gives 14,880,000.
    // samples holds two entries per frame, left then right.
    for (auto c : {Case{20, 960'000}, Case{70, 3'360'000}, Case{310, 14'880'000}}) {
        auto ring = make_audio_ring(c.seconds);
        EXPECT_EQ(ring->capacity, c.frames);
        EXPECT_EQ(ring->samples.size(), c.frames * 2);
        EXPECT_EQ(ring->rate, 48'000u);
        EXPECT_EQ(ring->written, 0);
    }
}

TEST(AudioRing, StoresFullScaleAndClampsBeyondIt) {
    auto ring = make_audio_ring(1);
    std::vector<StereoFrame> in{{1.0f, -1.0f}, {1.5f, -3.0f}, {0.5f, -0.25f}, {NAN, 0.0f}};
    write_audio_frames(*ring, 0, in);
    // Full scale maps to 32767, not 32768. 1.5 and -3.0 clamp to ±32767.
    EXPECT_EQ(ring->samples[0], 32767);
    EXPECT_EQ(ring->samples[1], -32767);
    EXPECT_EQ(ring->samples[2], 32767);
    EXPECT_EQ(ring->samples[3], -32767);
    // 0.5 × 32767 = 16383.5 is stored as 16383, and -0.25 gives -8191.75, stored as -8191.
    EXPECT_EQ(ring->samples[4], 16383);  // truncated toward zero
    EXPECT_EQ(ring->samples[5], -8191);
    // NaN is stored as 0. Writing 4 frames at index 0 sets written to 4.
    EXPECT_EQ(ring->samples[6], 0);
    EXPECT_EQ(ring->written, 4);
    auto out = read_audio(*ring, 0, 1);
    // Reading back 32767 as exactly 1.0 shows the read scale is 1/32767.
    EXPECT_FLOAT_EQ(out[0].left, 1.0f);
    EXPECT_FLOAT_EQ(out[0].right, -1.0f);
}

TEST(AudioRing, ReadsSilenceWhereNothingIsHeld) {
    auto ring = make_audio_ring(1);  // 48,000 frames
    // Three seconds written: the ring keeps only the last one.
    for (int64_t f = 0; f < 144'000; f += 1'000) write_audio_frames(*ring, f, constant(1'000, 0.5f, 0.5f));
    // 144 writes of 1,000 frames end at index 143,999, so written is 144,000.
    ASSERT_EQ(ring->written, 144'000);
    struct Case {
        const char* what;
        int64_t t;
        float expected;
    };
    // The kept frames are 144,000 - 48,000 = 96,000 up to 143,999, so 95,000 is gone.
    // time_of(96,000) is exactly 2 s. time_of truncates, so other times land a little before their
    // frame and interpolate from the frame before.
    for (auto c : {Case{"before the session", -kSecond, 0.0f}, Case{"older than the ring", time_of(95'000), 0.0f},
                   Case{"oldest frame kept", time_of(96'000), 0.5f}, Case{"newest frame", time_of(143'998), 0.5f},
                   Case{"after the last frame", time_of(144'001), 0.0f}, Case{"far ahead", 100 * kSecond, 0.0f}}) {
        auto out = read_audio(*ring, c.t, 1);
        EXPECT_NEAR(out[0].left, c.expected, 1e-4) << c.what;
    }
    // A count of 0 gives an empty result, and any other count gives that many frames.
    EXPECT_TRUE(read_audio(*ring, 0, 0).empty());
    EXPECT_EQ(read_audio(*ring, 0, 5).size(), 5u);
}

TEST(AudioRing, InterpolationFadesTowardSilenceAfterTheLastFrame) {
    auto ring = make_audio_ring(1);
    write_audio_frames(*ring, 0, constant(100, 0.5f, -0.5f));
    // Half-way between index 99 and 100 (not written).
    auto out = read_audio(*ring, 99 * kSecond / 48'000 + kSecond / 96'000, 1);
    EXPECT_NEAR(out[0].left, 0.25f, 1e-3);
    EXPECT_NEAR(out[0].right, -0.25f, 1e-3);
}

TEST(AudioRing, FillsGapsWithSilenceOverOlderSound) {
    auto ring = make_audio_ring(1);
    // The ring wraps once with loud sound, then a packet lands 100 frames after the end.
    write_audio_frames(*ring, 0, constant(60'000, 0.8f, 0.8f));
    write_audio_frames(*ring, 60'100, constant(10, 0.3f, 0.3f));
    // written becomes 60,100 + 10, the end of the newest packet.
    EXPECT_EQ(ring->written, 60'110);
    auto gap = read_audio(*ring, time_of(60'000), 100);
    for (auto& f : gap) EXPECT_EQ(f.left, 0.0f);
    EXPECT_NEAR(read_audio(*ring, time_of(59'999), 1)[0].left, 0.8f, 1e-4);
    EXPECT_NEAR(read_audio(*ring, time_of(60'105), 1)[0].left, 0.3f, 1e-4);
}

TEST(AudioRing, LatePacketOlderThanTheRingLeavesNewerSoundAlone) {
    auto ring = make_audio_ring(1);
    write_audio_frames(*ring, 0, constant(100'000, 0.5f, 0.5f));
    // Frames 10..19 lie before written − capacity (52,000); their slots hold frames 96,010..96,019.
    write_audio_frames(*ring, 10, constant(10, -0.9f, -0.9f));
    // A packet ending before written leaves written unchanged.
    EXPECT_EQ(ring->written, 100'000);
    for (auto& f : read_audio(*ring, time_of(96'005), 20)) EXPECT_NEAR(f.left, 0.5f, 1e-4);
    // A late packet inside the kept range overwrites what was there.
    write_audio_frames(*ring, 99'000, constant(10, -0.9f, -0.9f));
    EXPECT_NEAR(read_audio(*ring, time_of(99'005), 1)[0].left, -0.9f, 1e-4);
    EXPECT_EQ(ring->written, 100'000);
}

TEST(AudioRing, PacketLongerThanTheRingKeepsItsNewestFrames) {
    auto ring = make_audio_ring(1);
    std::vector<StereoFrame> in(120'000);
    for (size_t i = 0; i < in.size(); ++i) in[i].left = i < 72'000 ? -0.5f : 0.5f;
    write_audio_frames(*ring, 0, in);
    // 120,000 frames pass through a 48,000-frame ring. Only frames 72,000 to 119,999 survive,
    // which is exactly the stretch set to 0.5.
    EXPECT_EQ(ring->written, 120'000);
    for (auto& f : read_audio(*ring, time_of(72'000), 48'000)) ASSERT_NEAR(f.left, 0.5f, 1e-4);
}

TEST(AudioRing, NegativeTargetIsDropped) {
    auto ring = make_audio_ring(1);
    // The whole packet is dropped, even its frames 0 to 4 that would be valid, so written stays 0.
    write_audio_frames(*ring, -5, constant(10, 0.5f, 0.5f));
    EXPECT_EQ(ring->written, 0);
    EXPECT_EQ(read_audio(*ring, 0, 1)[0].left, 0.0f);
}

TEST(AudioRing, ResizesOnlyForAnotherRateAndDropsOldSound) {
    auto ring = make_audio_ring(20);
    write_audio_frames(*ring, 0, constant(10, 0.5f, 0.5f));
    // The same rate is a no-op: sound and written are kept.
    resize_audio_ring(*ring, 48'000);
    EXPECT_EQ(ring->written, 10);
    resize_audio_ring(*ring, 44'100);
    EXPECT_EQ(ring->rate, 44'100u);
    // A new rate rebuilds the ring at the seconds given at creation (20 × 44,100 frames), resets
    // written and discards old sound.
    EXPECT_EQ(ring->capacity, 20u * 44'100);
    EXPECT_EQ(ring->samples.size(), 2u * 20 * 44'100);
    EXPECT_EQ(ring->written, 0);
    EXPECT_EQ(read_audio(*ring, 0, 1)[0].left, 0.0f);
}

TEST(AudioRing, ReadsAFortyFourKilohertzRingAsFortyEightKilohertzSound) {
    auto ring = make_audio_ring(2);
    resize_audio_ring(*ring, 44'100);
    // One second of 1 kHz at 44.1 kHz into a 2-second ring (88,200 frames). The right channel is
    // the negated left.
    auto tone = test::sine(1'000, 44'100, 44'100, 0.5);
    std::vector<StereoFrame> in;
    for (float v : tone) in.push_back({v, -v});
    write_audio_frames(*ring, 0, in);
    // 0.5 s from t = 0.25 s: a 1 kHz sine sampled at 48 kHz, linear
    // interpolation keeping it within a few percent of full scale.
    auto out = read_audio(*ring, kSecond / 4, 24'000);
    // 24,000 frames is 0.5 s at 48 kHz. The phase 2π·1000·0.25 lines the reference up with the
    // read start at 0.25 s.
    auto expected = test::sine(1'000, 48'000, 24'000, 0.5, 2 * std::numbers::pi * 1'000 * 0.25);
    double worst = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::abs(out[i].left - expected[i])));
        // The right channel stays the exact negation of the left, so both channels are
        // interpolated at the same positions.
        ASSERT_NEAR(out[i].right, -out[i].left, 1e-6);
    }
    EXPECT_LT(worst, 0.02);
    // 44.1 kHz samples played as 48 kHz without resampling would rise to about 1,088 Hz. The 50 Hz
    // grid would then pick 1,100, not 1,000.
    EXPECT_EQ(test::dominant_frequency(lefts(out), 48'000), 1'000);
}

}  // namespace
}  // namespace tarvo
