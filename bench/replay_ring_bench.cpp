// Cost of one push_encoded_packet on a full ring (60 fps, 30 s clips: about
// 2,100 packets held), alone and with a live stream attached.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/replay_ring.h"

namespace {

using tarvo::EncodedPacket;

constexpr int64_t kFrame = 10'000'000 / 60;

// A few shared buffers reused for every packet: the ring never copies bytes,
// so the buffer size does not matter, only the reference counting.
std::vector<std::shared_ptr<const std::vector<uint8_t>>> buffers() {
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> b;
    for (int i = 0; i < 8; ++i) b.push_back(std::make_shared<const std::vector<uint8_t>>(40'000, uint8_t(i)));
    return b;
}

void fill(tarvo::ReplayRing& ring, int64_t& t, const std::vector<std::shared_ptr<const std::vector<uint8_t>>>& b) {
    for (int i = 0; i < 60 * 40; ++i, t += kFrame)
        tarvo::push_encoded_packet(ring, {b[i % b.size()], t, i % 60 == 0}, tarvo::ring_window(30));
}

void BM_PushNoLive(benchmark::State& state) {
    tarvo::ReplayRing ring;
    auto b = buffers();
    int64_t t = 0;
    fill(ring, t, b);
    int64_t i = 0;
    for (auto _ : state) {
        tarvo::push_encoded_packet(ring, {b[i % b.size()], t, i % 60 == 0}, tarvo::ring_window(30));
        t += kFrame;
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushNoLive);

// The stream keeps up: every packet is queued and taken.
void BM_PushLiveDrained(benchmark::State& state) {
    tarvo::ReplayRing ring;
    auto [tx, rx] = tarvo::bounded_channel<EncodedPacket>(180);
    ring.attach_live({tx, std::make_shared<std::atomic<bool>>(false)});
    auto b = buffers();
    int64_t t = 0;
    fill(ring, t, b);
    EncodedPacket got;
    while (rx.try_recv(got) == tarvo::RecvStatus::Ok) {
    }
    int64_t i = 0;
    for (auto _ : state) {
        tarvo::push_encoded_packet(ring, {b[i % b.size()], t, i % 60 == 0}, tarvo::ring_window(30));
        rx.try_recv(got);
        t += kFrame;
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushLiveDrained);

// The stream has stalled: every offer finds the channel full.
void BM_PushLiveFull(benchmark::State& state) {
    tarvo::ReplayRing ring;
    auto [tx, rx] = tarvo::bounded_channel<EncodedPacket>(180);
    auto resync = std::make_shared<std::atomic<bool>>(false);
    ring.attach_live({tx, resync});
    auto b = buffers();
    int64_t t = 0;
    fill(ring, t, b);
    int64_t i = 0;
    for (auto _ : state) {
        tarvo::push_encoded_packet(ring, {b[i % b.size()], t, i % 60 == 0}, tarvo::ring_window(30));
        t += kFrame;
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
    if (!resync->load()) state.SkipWithError("the channel never filled");
}
BENCHMARK(BM_PushLiveFull);

}  // namespace
