/*
 * Checks the replay ring that keeps recent encoded packets: each push_encoded_packet call appends
 * one packet, trims by a window measured back from that packet's time, and forwards it to an
 * attached live channel. The trimming tests push time and keyframe pairs and read the kept times
 * back under ring.lock(), and one test replays 45 s of 60 fps video against ring_window(30). The
 * live tests attach a sender with a resync flag and watch what a full, closed or replaced channel
 * does to the flag, the pair and the kept packets. The last test shows that copied packets share
 * their bytes and keep them after the ring trims.
 */
#include "engine/replay_ring.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tarvo {
namespace {

// Five bytes ending in tag, shared as const so that ring, channel and copies can be compared by
// buffer address.
EncodedPacket packet(int64_t time, bool keyframe, uint8_t tag = 0) {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 1, tag});
    return EncodedPacket{bytes, time, keyframe};
}

std::vector<int64_t> times(ReplayRing& ring) {
    auto s = ring.lock();
    std::vector<int64_t> out;
    for (auto& p : s->packets) out.push_back(p.time);
    return out;
}

struct Push {
    int64_t time;
    bool keyframe;
};

struct TrimCase {
    std::string name;
    int64_t window;
    std::vector<Push> pushes;
    std::vector<int64_t> expected;
};

// Rule the cases trace: the limit is the newest time minus window, packets below it leave, one
// equal to it stays, and then non-keyframes at the front leave too. With window 10 and pushes 0
// (keyframe), 5, 11 the limit is 1: 0 goes, 5 is then a non-keyframe front and goes, then 11 goes,
// leaving nothing.
TEST(ReplayRing, TrimsToWindowAndFirstKeyframe) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const std::vector<TrimCase> cases = {
        {"leading non-keyframes never stay", 100, {{0, false}, {1, false}, {2, false}}, {}},
        {"first keyframe starts the queue", 100, {{0, false}, {1, false}, {2, true}, {3, false}}, {2, 3}},
        {"older than the window goes", 10, {{0, true}, {5, true}, {11, false}}, {5, 11}},
        {"time equal to the limit stays", 10, {{0, true}, {5, false}, {10, false}}, {0, 5, 10}},
        {"one past the limit goes, then the non-keyframe front too", 10, {{0, true}, {5, false}, {11, false}}, {}},
        {"same time kept twice in order", 10, {{3, true}, {3, false}, {3, false}}, {3, 3, 3}},
        {"a later keyframe restarts an emptied queue", 10,
         {{0, true}, {5, false}, {11, false}, {12, false}, {13, true}, {14, false}}, {13, 14}},
        {"keyframe inside the span is kept when older ones leave", 10,
         {{0, true}, {4, false}, {6, true}, {9, false}, {15, false}}, {6, 9, 15}},
        // limit = time − window wraps around; every packet is then "older"
        {"wrapping limit", 100, {{kMin + 10, true}}, {}},
    };
    for (const auto& c : cases) {
        ReplayRing ring;
        for (auto p : c.pushes) push_encoded_packet(ring, packet(p.time, p.keyframe), c.window);
        EXPECT_EQ(times(ring), c.expected) << c.name;
    }
}

// 60 frames per second, one keyframe per second, clip length 30 s: after every
// append the queue starts on the oldest keyframe inside the window and, once
// full, covers between clip + 4 s and clip + 5 s.
TEST(ReplayRing, SixtyFpsThirtySecondClipsKeepBetween34And35Seconds) {
    ReplayRing ring;
    // Packet times count 10,000,000 per second (one frame is 10,000,000 / 60 = 166,666), so the
    // window for 30 s clips is 35 s.
    const int64_t window = ring_window(30);
    ASSERT_EQ(window, 350'000'000);
    const int64_t frame = 10'000'000 / 60;
    // 2,700 frames, 45 s, well past the 35 s window.
    for (int i = 0; i < 60 * 45; ++i) {
        const int64_t t = i * frame;
        push_encoded_packet(ring, packet(t, i % 60 == 0), window);
        auto s = ring.lock();
        ASSERT_FALSE(s->packets.empty());
        const auto& front = s->packets.front();
        ASSERT_TRUE(front.keyframe) << i;
        ASSERT_GE(front.time, t - window) << i;
        // The keyframe before the front, if any, lies before the limit: no
        // keyframe inside the window was thrown away.
        if (front.time > 0) {
            ASSERT_LT(front.time - 60 * frame, t - window) << i;
        }
        if (t >= window) {
            // The front is the oldest keyframe at or after t − window and the one before it is
            // below that limit, so span is at most 350,000,000 and more than 350,000,000 −
            // 9,999,960 (one keyframe gap, 60 × 166,666); the checked lower bound is one frame
            // under 34 s.
            const int64_t span = t - front.time;
            EXPECT_GE(span, 340'000'000 - frame) << i;
            EXPECT_LE(span, 350'000'000) << i;
        }
    }
}

// The buffer address of the packet tagged 42 must reappear both in the channel and in the ring.
TEST(ReplayRing, LiveChannelGetsTheSameBytesNotACopy) {
    ReplayRing ring;
    auto [tx, rx] = bounded_channel<EncodedPacket>(4);
    auto resync = std::make_shared<std::atomic<bool>>(false);
    ring.attach_live({tx, resync});
    auto p = packet(7, true, 42);
    const auto* bytes = p.data.get();
    push_encoded_packet(ring, p, 100);

    EncodedPacket got;
    ASSERT_EQ(rx.try_recv(got), RecvStatus::Ok);
    EXPECT_EQ(got.data.get(), bytes);
    EXPECT_EQ(got.time, 7);
    EXPECT_TRUE(got.keyframe);
    {
        auto s = ring.lock();
        ASSERT_EQ(s->packets.size(), 1u);
        EXPECT_EQ(s->packets.front().data.get(), bytes);
    }
    // Held by the test's p, the ring and the received copy: nothing else.
    EXPECT_EQ(p.data.use_count(), 3);
    // A send that fits leaves resync down.
    EXPECT_FALSE(resync->load());
}

// With room for two packets the third push finds the channel full: resync goes up, the packet
// stays in the ring but is not queued, and the pair stays attached.
TEST(ReplayRing, FullLiveChannelRaisesResyncAndKeepsThePacket) {
    ReplayRing ring;
    auto [tx, rx] = bounded_channel<EncodedPacket>(2);
    auto resync = std::make_shared<std::atomic<bool>>(false);
    ring.attach_live({tx, resync});

    push_encoded_packet(ring, packet(0, true, 0), 1000);
    push_encoded_packet(ring, packet(1, false, 1), 1000);
    EXPECT_FALSE(resync->load());
    push_encoded_packet(ring, packet(2, false, 2), 1000);  // channel full: missed by the stream
    EXPECT_TRUE(resync->load());
    EXPECT_EQ(times(ring), (std::vector<int64_t>{0, 1, 2}));
    EXPECT_TRUE(ring.live_attached());

    // The stream takes one: the next packet goes through again.
    EncodedPacket got;
    ASSERT_EQ(rx.try_recv(got), RecvStatus::Ok);
    EXPECT_EQ(got.time, 0);
    // The ring only raises the flag; the test lowers it to show that a send that fits does not
    // raise it again.
    resync->store(false);
    push_encoded_packet(ring, packet(3, false, 3), 1000);
    EXPECT_FALSE(resync->load());
    ASSERT_EQ(rx.try_recv(got), RecvStatus::Ok);
    EXPECT_EQ(got.time, 1);
    ASSERT_EQ(rx.try_recv(got), RecvStatus::Ok);
    EXPECT_EQ(got.time, 3);  // 2 was never queued
}

// A dropped receiver is noticed only on the next push, which detaches the pair and releases its
// resync flag without raising it; the packets are kept either way.
TEST(ReplayRing, GoneReceiverDetachesTheLivePair) {
    ReplayRing ring;
    auto resync = std::make_shared<std::atomic<bool>>(false);
    {
        auto [tx, rx] = bounded_channel<EncodedPacket>(2);
        ring.attach_live({tx, resync});
    }  // receiver dropped
    EXPECT_TRUE(ring.live_attached());
    push_encoded_packet(ring, packet(0, true), 1000);
    EXPECT_FALSE(ring.live_attached());
    EXPECT_EQ(resync.use_count(), 1);  // the ring let go of the flag
    push_encoded_packet(ring, packet(1, false), 1000);
    EXPECT_FALSE(ring.live_attached());
    EXPECT_FALSE(resync->load());
    EXPECT_EQ(times(ring), (std::vector<int64_t>{0, 1}));
}

// Attaching drops the older sender, so its receiver reads Disconnected; detaching drops the newer
// one, whose receiver reads Disconnected once its queued packet is taken.
TEST(ReplayRing, AttachReplacesAnOlderPairAndDetachClosesTheChannel) {
    ReplayRing ring;
    auto [tx1, rx1] = bounded_channel<EncodedPacket>(2);
    auto [tx2, rx2] = bounded_channel<EncodedPacket>(2);
    ring.attach_live({std::move(tx1), std::make_shared<std::atomic<bool>>(false)});
    ring.attach_live({std::move(tx2), std::make_shared<std::atomic<bool>>(false)});
    push_encoded_packet(ring, packet(0, true), 1000);

    EncodedPacket got;
    EXPECT_EQ(rx1.try_recv(got), RecvStatus::Disconnected);  // old sender dropped
    EXPECT_EQ(rx2.try_recv(got), RecvStatus::Ok);
    ring.detach_live();
    EXPECT_EQ(rx2.try_recv(got), RecvStatus::Disconnected);
}

TEST(ReplayRing, PacketsOutliveTheRingThatDroppedThem) {
    ReplayRing ring;
    push_encoded_packet(ring, packet(0, true, 9), 10);
    std::vector<EncodedPacket> cut;
    {
        auto s = ring.lock();
        cut.assign(s->packets.begin(), s->packets.end());
    }
    // With window 10 the packet at 100 sets the limit to 90, so the packet at 0 leaves.
    push_encoded_packet(ring, packet(100, true), 10);  // trims the first one away
    EXPECT_EQ(times(ring), (std::vector<int64_t>{100}));
    ASSERT_EQ(cut.size(), 1u);
    // The ring gave up its share, so the copy is the only owner and byte 4 still holds tag 9.
    EXPECT_EQ(cut[0].data.use_count(), 1);
    EXPECT_EQ((*cut[0].data)[4], 9);
}

}  // namespace
}  // namespace tarvo
