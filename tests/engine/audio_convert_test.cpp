/*
 * Tests convert_packet and convert_packet_into, which turn a packet of interleaved device samples
 * described by a PacketLayout into StereoFrame values. Each test builds raw bytes with put or
 * put24, converts them and checks the left and right floats. As the cases use it, a layout reads
 * as channel count, bytes per frame, bytes per sample and a float flag. The cases cover sample
 * widths, integer and float data, more than two channels, padded frames, the silent flag, null
 * data, reuse of an output buffer and a stride too small for its channels.
 */
#include "engine/audio_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tarvo {
namespace {

// Appends the raw bytes of v in host byte order. The resize must come before the memcpy, because
// data() only covers the existing size.
template <typename T>
void put(std::vector<uint8_t>& bytes, T v) {
    const size_t at = bytes.size();
    bytes.resize(at + sizeof(T));
    std::memcpy(bytes.data() + at, &v, sizeof(T));
}

// Appends the low three bytes of v, lowest first. Two's complement keeps the sign in bit 23, so
// -2097152 (-0x200000) becomes 00 00 E0.
void put24(std::vector<uint8_t>& bytes, int32_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    bytes.push_back(static_cast<uint8_t>(v >> 16));
}

TEST(AudioConvert, EveryDeviceLayoutBecomesStereo) {
    struct Case {
        const char* what;
        PacketLayout layout;
        std::vector<uint8_t> frame;  // one frame
        float left, right;
    };
    std::vector<Case> cases;
    {
        // -16384 / 32768 = -0.5, copied to both sides.
        Case c{"16-bit mono goes to both sides", {1, 2, 2, false}, {}, -0.5f, -0.5f};
        put<int16_t>(c.frame, -16384);
        cases.push_back(c);
    }
    {
        // The scale is 1/32768, not 1/32767: 32767 gives 1 - 1/32768 and -32768 gives exactly
        // -1.0.
        Case c{"16-bit stereo", {2, 4, 2, false}, {}, 1.0f - 1.0f / 32768, -1.0f};
        put<int16_t>(c.frame, 32767);
        put<int16_t>(c.frame, -32768);
        cases.push_back(c);
    }
    {
        // 4194304 = 2^22, and 2^22 / 2^23 = 0.5. -2097152 = -2^21 gives -0.25.
        Case c{"24-bit stereo", {2, 6, 3, false}, {}, 0.5f, -0.25f};
        put24(c.frame, 4194304);
        put24(c.frame, -2097152);
        cases.push_back(c);
    }
    {
        // 2^30 / 2^31 = 0.5, and INT32_MIN gives exactly -1.0.
        Case c{"32-bit integer stereo", {2, 8, 4, false}, {}, 0.5f, -1.0f};
        put<int32_t>(c.frame, 1073741824);
        put<int32_t>(c.frame, INT32_MIN);
        cases.push_back(c);
    }
    {
        Case c{"float stereo", {2, 8, 4, true}, {}, 0.25f, -0.75f};
        put<float>(c.frame, 0.25f);
        put<float>(c.frame, -0.75f);
        cases.push_back(c);
    }
    {
        // FL FR FC LFE BL BR: centre added to both sides, the rest dropped.
        Case c{"float 5.1", {6, 24, 4, true}, {}, 0.1f + 0.707f * 0.4f, 0.2f + 0.707f * 0.4f};
        // Expected left is 0.1 + 0.2828 = 0.3828 and right is 0.4828. Any 0.9 showing up means the
        // LFE or back channels leaked in.
        for (float v : {0.1f, 0.2f, 0.4f, 0.9f, 0.9f, 0.9f}) put<float>(c.frame, v);
        cases.push_back(c);
    }
    {
        // With a 12-byte stride and two 4-byte samples, the third float (0.9) is padding. Frame
        // two must start at byte 12, not byte 8.
        Case c{"float with a frame wider than its samples", {2, 12, 4, true}, {}, 0.5f, 0.25f};
        for (float v : {0.5f, 0.25f, 0.9f}) put<float>(c.frame, v);
        cases.push_back(c);
    }
    {
        // Eight-byte samples are expected as silence, whatever the bytes hold.
        Case c{"64-bit float reads as silence", {2, 16, 8, true}, std::vector<uint8_t>(16, 0x3f), 0.0f, 0.0f};
        cases.push_back(c);
    }
    {
        // One-byte integer samples are expected as silence, too.
        Case c{"8-bit integer reads as silence", {2, 2, 1, false}, {0x7f, 0x80}, 0.0f, 0.0f};
        cases.push_back(c);
    }
    for (const auto& c : cases) {
        // Two frames, to see the stride at work.
        std::vector<uint8_t> data(c.frame.size() * 2);
        std::copy(c.frame.begin(), c.frame.end(), data.begin());
        // The second copy starts at frame.size(), so a wrong stride would misread frame two even
        // if frame one passes.
        std::copy(c.frame.begin(), c.frame.end(), data.begin() + static_cast<std::ptrdiff_t>(c.frame.size()));
        // The false argument means not silent; the next test shows true forcing zeros.
        auto out = convert_packet(data.data(), 2, c.layout, false);
        ASSERT_EQ(out.size(), 2u) << c.what;
        for (auto& f : out) {
            EXPECT_FLOAT_EQ(f.left, c.left) << c.what;
            EXPECT_FLOAT_EQ(f.right, c.right) << c.what;
        }
    }
}

TEST(AudioConvert, SilentOrMissingDataGivesSilence) {
    // 32 bytes make four frames of two floats. All are 1.0, so any silence can come only from the
    // flag.
    std::vector<uint8_t> data(8 * 4);
    float one = 1.0f;
    for (size_t i = 0; i < data.size(); i += 4) std::memcpy(&data[i], &one, 4);
    PacketLayout layout{2, 8, 4, true};
    for (auto& f : convert_packet(data.data(), 4, layout, true)) EXPECT_EQ(f.left, 0.0f);
    // Null data still yields the requested four frames, all zero.
    auto missing = convert_packet(nullptr, 4, layout, false);
    ASSERT_EQ(missing.size(), 4u);
    for (auto& f : missing) EXPECT_EQ(f.right, 0.0f);
}

TEST(AudioConvert, AReusedBufferHoldsOnlyTheNewPacket) {
    PacketLayout layout{2, 8, 4, true};
    std::vector<uint8_t> loud, quiet;
    for (int i = 0; i < 6; ++i) put<float>(loud, 0.9f);
    for (float v : {0.25f, -0.5f}) put<float>(quiet, v);
    std::vector<StereoFrame> out;
    convert_packet_into(loud.data(), 3, layout, false, out);
    // One frame after three shows the buffer is replaced, not appended to.
    convert_packet_into(quiet.data(), 1, layout, false, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FLOAT_EQ(out[0].left, 0.25f);
    EXPECT_FLOAT_EQ(out[0].right, -0.5f);
    convert_packet_into(loud.data(), 2, layout, true, out);
    ASSERT_EQ(out.size(), 2u);
    // Loud 0.9 samples would sum to 1.8. The silent flag must zero both frames, and the buffer
    // must grow from 1 to 2.
    for (const auto& f : out) EXPECT_EQ(f.left + f.right, 0.0f) << "a silent packet after a loud one";
}

TEST(AudioConvert, NeverReadsPastThePacket) {
    // A stride smaller than the channels claim: the second channel of the
    // last frame would lie past the packet's bytes and reads as 0.
    PacketLayout layout{2, 4, 4, true};
    std::vector<uint8_t> data;
    // 12 bytes in all. With stride 4, frame k starts at byte 4k, so frame 0's right overlaps frame
    // 1's left (0.2), and frame 2's right would need bytes 12 to 15.
    for (float v : {0.1f, 0.2f, 0.3f}) put<float>(data, v);
    auto out = convert_packet(data.data(), 3, layout, false);
    EXPECT_FLOAT_EQ(out[0].left, 0.1f);
    EXPECT_FLOAT_EQ(out[0].right, 0.2f);
    EXPECT_FLOAT_EQ(out[2].left, 0.3f);
    EXPECT_EQ(out[2].right, 0.0f);
}

}  // namespace
}  // namespace tarvo
