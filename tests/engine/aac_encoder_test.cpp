/*
 * Tests the AAC encoder: its output buffer floor, its AudioSpecificConfig bits, a tone and noise
 * pushed through it in 1,024-frame blocks, and its error on an oversized block. The helpers feed
 * interleaved stereo block by block, stamped with block_time. They drain every ready frame after
 * each input and after finish(). They then wrap the raw frames in ADTS headers so that ffprobe and
 * ffmpeg, when installed, can read them back.
 */
#include "engine/aac_encoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "audio_signal.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

// Both tools are needed: ffprobe inspects the stream and ffmpeg decodes it.
bool ffmpeg_available() { return test::tool_available("ffprobe") && test::tool_available("ffmpeg"); }

// A creation failure is reported as a test failure carrying the error's text.
AacEncoder make_encoder() {
    auto made = create_aac_encoder();
    if (!made) ADD_FAILURE() << made.error().text();
    return std::move(*made);
}

// Block k of the stream starts at k × 1,024 frames on the 100-ns clock.
int64_t block_time(int64_t k) { return k * kAacBlockFrames * 10'000'000 / kAacRate; }

// output() yields an error, an empty value once nothing is ready, or a frame. Draining stops on
// either of the first two.
std::vector<platform::AacCodecFrame> drain(AacEncoder& enc) {
    std::vector<platform::AacCodecFrame> out;
    for (;;) {
        auto f = enc.output();
        if (!f) {
            ADD_FAILURE() << f.error().text();
            return out;
        }
        if (!*f) return out;
        out.push_back(std::move(**f));
    }
}

// Encodes interleaved stereo samples block by block, then flushes.
template <typename Sample>
std::vector<platform::AacCodecFrame> encode_all(AacEncoder& enc, const std::vector<Sample>& interleaved) {
    std::vector<platform::AacCodecFrame> frames;
    // A block is 1,024 frames of two samples, so 2,048 values, and the last block may be short.
    // For example, 96,000 values give 46 full blocks and one of 1,792.
    const size_t block = kAacBlockFrames * 2;
    for (size_t k = 0; k * block < interleaved.size(); ++k) {
        const size_t n = std::min(block, interleaved.size() - k * block);
        if (auto e = enc.input(std::span<const Sample>(interleaved.data() + k * block, n), block_time(static_cast<int64_t>(k))); !e.ok())
            ADD_FAILURE() << e.error().text();
        auto got = drain(enc);
        frames.insert(frames.end(), got.begin(), got.end());
    }
    // finish() flushes what the encoder still holds, and the second drain collects it.
    EXPECT_TRUE((enc.finish()).ok());
    auto rest = drain(enc);
    frames.insert(frames.end(), rest.begin(), rest.end());
    return frames;
}

// The frames as an ADTS stream (AAC-LC, 48 kHz, stereo) that ffmpeg reads.
std::string adts(const std::vector<platform::AacCodecFrame>& frames) {
    std::string out;
    for (auto& f : frames) {
        // The length field counts the 7 header bytes and is split over three bytes. A 400-byte
        // frame gives len 407: 0 goes into byte 3's low bits, 50 into byte 4, and 7 into the top
        // three bits of byte 5.
        const size_t len = f.data.size() + 7;
        const unsigned char h[7] = {0xFF, 0xF1, 0x4C, static_cast<unsigned char>(0x80 | (len >> 11)),
                                    static_cast<unsigned char>((len >> 3) & 0xFF), static_cast<unsigned char>(((len & 7) << 5) | 0x1F), 0xFC};
        out.append(reinterpret_cast<const char*>(h), 7);
        out.append(f.data.begin(), f.data.end());
    }
    return out;
}

TEST(AacEncoder, OutputBuffersAreNeverSmallerThanEightKilobytes) {
    struct Case {
        uint32_t codec;
        uint32_t expected;
    };
    // Each expected size is the codec's request or 8,192, whichever is larger.
    for (auto c : {Case{0, 8'192}, Case{1'536, 8'192}, Case{8'192, 8'192}, Case{12'288, 12'288}})
        EXPECT_EQ(aac_output_buffer_size(c.codec), c.expected) << c.codec;
    EXPECT_EQ(make_encoder().output_buffer_size(), 8'192u);
}

TEST(AacEncoder, AudioSpecificConfigIsLowComplexityFortyEightKilohertzStereo) {
    auto asc = make_encoder().audio_specific_config();
    ASSERT_GE(asc.size(), 2u);
    // 5 bits object type, 4 bits sampling index, 4 bits channel configuration.
    EXPECT_EQ(asc[0] >> 3, 2) << "AAC-LC";
    EXPECT_EQ(((asc[0] & 0x07) << 1) | (asc[1] >> 7), 3) << "48,000 Hz";
    EXPECT_EQ((asc[1] >> 3) & 0x0F, 2) << "two channels";
    // Tracing the bytes: 0x11 >> 3 is 2. (0x11 & 7) << 1 is 2, and ORed with 0x90 >> 7 = 1 it
    // gives 3. 0x90 >> 3 is 0x12, whose low four bits are 2.
    EXPECT_EQ(asc[0], 0x11);
    EXPECT_EQ(asc[1], 0x90);
}

TEST(AacEncoder, OneSecondOfToneDecodesBackToTheTone) {
    TARVO_REQUIRE_PEER(ffmpeg_available(), "ffmpeg/ffprobe");
    // One second of a 1 kHz sine at amplitude 0.5 and 48 kHz, copied to both channels. The same
    // sound is encoded once from 16-bit input and once from float input.
    const auto tone = test::sine(1'000, 48'000, 48'000, 0.5);
    std::vector<int16_t> pcm;
    std::vector<float> floats;
    for (float v : tone) {
        pcm.push_back(static_cast<int16_t>(v * 32767));
        pcm.push_back(static_cast<int16_t>(v * 32767));
        floats.push_back(v);
        floats.push_back(v);
    }
    for (const bool as_float : {false, true}) {
        SCOPED_TRACE(as_float ? "float input" : "16-bit input");
        auto enc = make_encoder();
        auto frames = as_float ? encode_all(enc, floats) : encode_all(enc, pcm);
        // 47 blocks (the last one short) plus the encoder's priming frame.
        ASSERT_GE(frames.size(), 47u);
        // 48,000 / 1,024 = 46.875, hence 47 blocks. The upper bound leaves room for the priming
        // frame and one more.
        ASSERT_LE(frames.size(), 49u);
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_FALSE(frames[i].data.empty());
            EXPECT_LE(frames[i].data.size(), enc.output_buffer_size());
            // adts() adds the header itself, so the encoder's own frames must not begin with a
            // sync word.
            EXPECT_FALSE(frames[i].data[0] == 0xFF && (frames[i].data[1] & 0xF0) == 0xF0) << "frames come without ADTS headers";
            if (i > 0) {
                EXPECT_NEAR(frames[i].time - frames[i - 1].time, kAacBlockDuration, 1) << i;
            }
        }
        // The frame that carries the first block's sound is timed at the block's time.
        EXPECT_LE(frames.front().time, 0);
        // The first frame may be timed up to one block early, which allows for the priming frame.
        EXPECT_GE(frames.front().time, -kAacBlockDuration - 1);

        test::TempDir tmp;
        const auto file = tmp / "tone.aac";
        test::write_file(file, adts(frames));
        const auto probe =
            test::run_tool("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of default=nw=1 " +
                           test::shell_quote(file.string()))
                .out;
        EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
        EXPECT_NE(probe.find("profile=LC"), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;

        const auto raw = test::run_tool("ffmpeg -v error -i " + test::shell_quote(file.string()) + " -f f32le -ac 2 -").out;
        // The output is decoded as 32-bit float stereo at 8 bytes per frame, so 48,000 × 8 × 9 /
        // 10 = 345,600 bytes is 0.9 s.
        ASSERT_GE(raw.size(), 48'000u * 8 * 9 / 10) << "decoded sound is about a second long";
        std::vector<float> left, right;
        for (size_t i = 0; i + 8 <= raw.size(); i += 8) {
            float l, r;
            std::memcpy(&l, raw.data() + i, 4);
            std::memcpy(&r, raw.data() + i + 4, 4);
            left.push_back(l);
            right.push_back(r);
        }
        // Frames 4,800 to 43,200 span 0.1 s to 0.9 s, leaving out the first and last tenth of a
        // second.
        const std::vector<float> mid_left(left.begin() + 4'800, left.begin() + 43'200);
        const std::vector<float> mid_right(right.begin() + 4'800, right.begin() + 43'200);
        EXPECT_EQ(test::dominant_frequency(mid_left, 48'000), 1'000);
        EXPECT_EQ(test::dominant_frequency(mid_right, 48'000), 1'000);
        // A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.354.
        EXPECT_NEAR(test::rms(mid_left), 0.5 / std::sqrt(2.0), 0.03);
        EXPECT_NEAR(test::tone_amplitude(mid_left, 48'000, 1'000), 0.5, 0.03);
    }
}

TEST(AacEncoder, NoiseIsCodedAtTheStreamBitrate) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    // Two seconds of stereo at 48 kHz is 48,000 × 2 × 2 = 192,000 values.
    std::vector<float> noise(48'000 * 2 * 2);  // 2 s
    for (auto& v : noise) v = dist(rng);
    auto enc = make_encoder();
    auto frames = encode_all(enc, noise);
    size_t bytes = 0;
    for (auto& f : frames) bytes += f.data.size();
    // Bits over two seconds give kilobits per second; for example, 40,000 bytes would give 160.
    const double kbits = bytes * 8.0 / 2.0 / 1'000.0;
    EXPECT_NEAR(kbits, 160.0, 25.0);
}

TEST(AacEncoder, OversizedBlockIsTheCodecsError) {
    auto enc = make_encoder();
    std::vector<int16_t> pcm(kAacBlockFrames * 2 * 2);  // two blocks at once
    auto e = enc.input(std::span<const int16_t>(pcm), 0);
    ASSERT_FALSE(e.ok());
    // 0xFFFFFFEA is −22 as a 32-bit value, matching the os error 22 in the text.
    EXPECT_EQ(e.error().code, 0xFFFFFFEAu);  // invalid argument
    EXPECT_EQ(e.error().text(), "Invalid argument (os error 22)");
    EXPECT_FALSE(e.error().message.empty());
}

}  // namespace
}  // namespace tarvo
