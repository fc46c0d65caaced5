#include "engine/clip_cut.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

constexpr int64_t kSecond = 10'000'000;

EncodedPacket packet(int64_t time, bool key, std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x41, 0x9A}) {
    return {std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), time, key};
}

// `seconds` of packets at `fps` with a keyframe every `gop` packets, from `t0`.
void fill(ReplayRing& ring, int64_t t0, int seconds, int fps, int gop) {
    auto s = ring.lock();
    for (int i = 0; i < seconds * fps; ++i) s->packets.push_back(packet(t0 + i * kSecond / fps, i % gop == 0));
    s->header = std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x64};
    s->width = 1920;
    s->height = 1080;
}

ClipCut cut_of(ReplayRing& ring, uint32_t clip_seconds, uint32_t requested) {
    auto r = cut_replay_ring(ring, clip_seconds, requested);
    EXPECT_TRUE(std::holds_alternative<ClipCut>(r)) << std::get<std::string>(r);
    return std::get<ClipCut>(std::move(r));
}

TEST(ClipCut, CutsTheShorterOfTheSettingAndTheRequestFromAKeyframeAtOrBeforeTheStart) {
    struct Case {
        uint32_t clip_seconds, requested;
        int64_t first_time;  // expected, for packets from 0 to 99 s at 10 fps, keyframes every second
    };
    // The newest packet is at 99.9 s; start = 99.9 − seconds, and the cut
    // begins at the whole second at or before it.
    const Case cases[] = {
        {20, 30, 79 * kSecond},  // start 79.9 s
        {60, 30, 69 * kSecond},  // start 69.9 s
        {10, 300, 89 * kSecond},
        {200, 300, 0},           // the ring is younger than asked: its oldest keyframe
    };
    ReplayRing ring;
    fill(ring, 0, 100, 10, 10);
    for (const auto& c : cases) {
        ClipCut cut = cut_of(ring, c.clip_seconds, c.requested);
        ASSERT_FALSE(cut.packets.empty());
        EXPECT_EQ(cut.packets.front().time, c.first_time) << c.clip_seconds << "/" << c.requested;
        EXPECT_TRUE(cut.packets.front().keyframe);
        EXPECT_EQ(cut.packets.back().time, 99 * kSecond + 9 * kSecond / 10);
    }
}

TEST(ClipCut, AKeyframeExactlyAtTheStartBeginsTheCut) {
    ReplayRing ring;
    fill(ring, 0, 31, 10, 10);  // newest 30.9 s, keyframes on whole seconds
    {
        auto s = ring.lock();
        s->packets.push_back(packet(31 * kSecond, true));  // newest 31 s: start = 1 s exactly
    }
    EXPECT_EQ(cut_of(ring, 30, 30).packets.front().time, 1 * kSecond);
}

TEST(ClipCut, SharesThePacketBytesAndCopiesHeaderAndSize) {
    ReplayRing ring;
    fill(ring, 5 * kSecond, 10, 30, 30);
    ClipCut cut = cut_of(ring, 3, 30);
    auto s = ring.lock();
    const auto& newest = s->packets.back();
    EXPECT_EQ(cut.packets.back().data.get(), newest.data.get());  // same buffer, not a copy
    EXPECT_EQ(cut.header, s->header);
    EXPECT_EQ(cut.width, 1920u);
    EXPECT_EQ(cut.height, 1080u);
    EXPECT_EQ(s->packets.size(), 300u);  // the ring keeps its packets
}

TEST(ClipCut, WithoutAKeyframeTheCutBeginsAtTheOldestPacket) {
    ReplayRing ring;
    {
        auto s = ring.lock();
        for (int i = 0; i < 50; ++i) s->packets.push_back(packet(i * kSecond / 10, false));
    }
    ClipCut cut = cut_of(ring, 1, 30);
    EXPECT_EQ(cut.packets.size(), 50u);
    EXPECT_FALSE(cut.header);  // no keyframe to take parameter sets from
}

TEST(ClipCut, WithoutAStoredHeaderTheParameterSetsOfTheFirstKeyframeServe) {
    ReplayRing ring;
    const std::vector<uint8_t> key = {0, 0, 0, 1, 9, 0xF0,              // delimiter
                                      0, 0, 0, 1, 0x67, 0x64, 0, 0x1F,  // SPS
                                      0, 0, 1, 0x68, 0xEE, 0x3C, 0x80,  // PPS (3-byte start code)
                                      0, 0, 0, 1, 0x65, 0x88, 0x84};    // IDR slice
    {
        auto s = ring.lock();
        s->packets.push_back(packet(0, true, key));
        s->packets.push_back(packet(kSecond / 30, false));
    }
    ClipCut cut = cut_of(ring, 30, 30);
    const std::vector<uint8_t> sets = {0, 0, 0, 1, 0x67, 0x64, 0, 0x1F, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
    EXPECT_EQ(cut.header, sets);
}

TEST(ClipCut, ChecksInOrderEmptyRingHeaderThenPacketCount) {
    ReplayRing empty;
    auto r = cut_replay_ring(empty, 30, 30);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "Pas encore d'images, réessaie dans une seconde");

    struct Case {
        std::size_t packets;
        bool header;
        uint32_t fps;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {29, true, 60, "Pas encore assez d'images, réessaie dans une seconde"},
        {30, true, 60, std::nullopt},
        {14, true, 30, "Pas encore assez d'images, réessaie dans une seconde"},
        {15, true, 30, std::nullopt},
        {3, false, 60, "En-tête vidéo manquant"},  // both faults: the header is named
        {100, false, 60, "En-tête vidéo manquant"},
    };
    for (const auto& c : cases) {
        ClipCut cut;
        for (std::size_t i = 0; i < c.packets; ++i) cut.packets.push_back(packet(static_cast<int64_t>(i), i == 0));
        if (c.header) cut.header = std::vector<uint8_t>{0, 0, 0, 1, 0x67};
        EXPECT_EQ(check_clip_cut(cut, c.fps), c.error) << c.packets << " packets at " << c.fps;
    }
}

}  // namespace
}  // namespace tarvo
