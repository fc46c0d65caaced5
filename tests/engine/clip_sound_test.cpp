#include "engine/clip_sound.h"

#include <gtest/gtest.h>

#include "engine/clip_writer.h"

namespace tarvo {
namespace {

TEST(ClipSound, SpanOfTheVideoPlusOneFrameInSoundFrames) {
    EXPECT_EQ(clip_frame_duration(30), 333'333);
    EXPECT_EQ(clip_frame_duration(60), 166'666);
    // 10.05 s: 100 chunks of 100 ms and a last one of 2,400 frames.
    EXPECT_EQ(clip_sound_frames(7'000'000, 7'000'000 + 100'500'000 - 166'666, 166'666), 482'400u);
    // Times far from zero do not overflow the product.
    const int64_t far = int64_t{1} << 61;
    EXPECT_EQ(clip_sound_frames(far, far + 10'000'000 - 333'333, 333'333), 48'000u);
    EXPECT_EQ(clip_sound_frames(5, 4, 0), 0u);
}

TEST(ClipSound, MixAddsTheMicrophoneClampsAndTruncates) {
    struct Case {
        StereoFrame pc;
        std::optional<StereoFrame> mic;  // none: the microphone is off
        int16_t left, right;
    };
    const Case cases[] = {
        {{0.5f, -0.5f}, std::nullopt, 16383, -16383},        // 16,383.5 truncated toward zero
        {{0.8f, -0.8f}, StereoFrame{0.7f, -0.7f}, 32767, -32767},  // beyond full scale
        {{0.25f, 0.0f}, StereoFrame{0.25f, 0.1f}, 16383, 3276},
        {{1.0f, -1.0f}, StereoFrame{0.0f, 0.0f}, 32767, -32767},
        {{0.0f, 0.0f}, StereoFrame{-0.3f, 0.3f}, -9830, 9830},
    };
    for (const auto& c : cases) {
        std::vector<StereoFrame> pc{c.pc};
        std::vector<StereoFrame> mic;
        if (c.mic) mic.push_back(*c.mic);
        auto out = mix_clip_sound(pc, mic);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0], c.left);
        EXPECT_EQ(out[1], c.right);
    }
}

TEST(ClipSound, InterleavingPutsEachChunkBeforeTheFirstPacketPastItsTime) {
    // Packets at 0, 50, 100, 150 and 250 ms; chunks at 0, 100, 200 and 300 ms.
    const std::vector<int64_t> rel = {0, 500'000, 1'000'000, 1'500'000, 2'500'000};
    const std::vector<bool> expected = {false,        // packet 0 first: chunk 0 is not before time 0
                                        true, false,  // chunk 0 (0 ms), packet 50 ms
                                        false,        // packet 100 ms: chunk 1 (100 ms) is not before it
                                        true, false,  // chunk 1, packet 150 ms
                                        true, false,  // chunk 2 (200 ms), packet 250 ms
                                        true};        // chunk 3 after the last packet
    EXPECT_EQ(interleave_clip(rel, 4), expected);
    EXPECT_EQ(interleave_clip(rel, 0), std::vector<bool>(5, false));
}

}  // namespace
}  // namespace tarvo
