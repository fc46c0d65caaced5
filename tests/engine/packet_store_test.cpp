// The block storage of encoded packets: every slice keeps its bytes while
// blocks are written again, and a steady ring reuses its blocks.
#include "engine/encoded_packet.h"
#include "engine/replay_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvo {
namespace {

// Bytes that tell which packet they belong to.
std::vector<uint8_t> pattern(uint32_t index, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(index * 31 + i * 7 + (i >> 8));
    return bytes;
}

bool holds(const EncodedPacket& p, uint32_t index) {
    if (!p.data) return false;
    const auto want = pattern(index, p.data->size());
    return std::equal(p.data->begin(), p.data->end(), want.begin(), want.end());
}

// Sizes like a 60 fps stream: a keyframe of a third of a block each second,
// small pictures in between, now and then one larger than a block.
size_t size_of(uint32_t index) {
    if (index % 600 == 300) return PacketStore::kBlockBytes + 4'321;
    if (index % 60 == 0) return PacketStore::kBlockBytes / 3 + index % 97;
    return 9'000 + (index * 7919) % 20'000;
}

TEST(PacketStore, SlicesKeepTheirBytesWhileASteadyRingReusesItsBlocks) {
    PacketStore store;
    ReplayRing ring;
    constexpr int64_t kFrame = 166'667;
    const int64_t window = 10 * 10'000'000;  // 10 s, 600 packets
    auto push = [&](uint32_t i) {
        const auto bytes = pattern(i, size_of(i));
        push_encoded_packet(ring, EncodedPacket{store.store(bytes), int64_t(i) * kFrame, i % 60 == 0}, window);
    };
    uint32_t i = 0;
    for (; i < 1'200; ++i) push(i);
    const size_t warm_blocks = store.block_count();

    // A clip cut holds a copy of the ring's packets while recording goes on
    // for two more windows: none of its blocks may be written meanwhile.
    std::vector<EncodedPacket> cut;
    {
        auto s = ring.lock();
        cut.assign(s->packets.begin(), s->packets.end());
    }
    const uint32_t cut_first = i - uint32_t(cut.size());
    for (; i < 2'400; ++i) push(i);
    for (size_t k = 0; k < cut.size(); ++k) ASSERT_TRUE(holds(cut[k], cut_first + uint32_t(k))) << "cut packet " << k;
    EXPECT_GT(store.block_count(), warm_blocks) << "the held blocks were not written again";
    cut.clear();

    // Once the cut is gone, the store comes back down and stays there.
    for (; i < 4'800; ++i) push(i);
    const size_t steady_blocks = store.block_count();
    for (; i < 9'000; ++i) push(i);
    EXPECT_EQ(store.block_count(), steady_blocks) << "a steady ring allocates no block";
    EXPECT_LE(steady_blocks, warm_blocks + PacketStore::kSpareBlocks);
    auto s = ring.lock();
    ASSERT_FALSE(s->packets.empty());
    const uint32_t first = i - uint32_t(s->packets.size());
    for (size_t k = 0; k < s->packets.size(); ++k) ASSERT_TRUE(holds(s->packets[k], first + uint32_t(k))) << k;
}

TEST(PacketStore, SlicesAreExactAndOutliveTheStore) {
    struct Case {
        const char* name;
        size_t size;
    };
    const Case cases[] = {
        {"empty", 0},
        {"small", 5},
        {"exactly a block", PacketStore::kBlockBytes},
        {"larger than a block", PacketStore::kBlockBytes * 2 + 1},
    };
    std::vector<EncodedPacket> kept;
    {
        PacketStore store;
        for (uint32_t k = 0; k < std::size(cases); ++k) {
            const auto bytes = pattern(k, cases[k].size);
            kept.push_back(EncodedPacket{store.store(bytes), 0, false});
            ASSERT_TRUE(kept.back().data) << cases[k].name;
            EXPECT_EQ(kept.back().data->size(), cases[k].size) << cases[k].name;
        }
    }
    for (uint32_t k = 0; k < std::size(cases); ++k) EXPECT_TRUE(holds(kept[k], k)) << cases[k].name;
}

}  // namespace
}  // namespace tarvo
