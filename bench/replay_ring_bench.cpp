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

// Pushes one packet per iteration on a ring already full; `prepare` runs once
// after the filling, `after` after each push (the stream's side, if any).
template <class Prepare, class After>
void push_loop(benchmark::State& state, tarvo::ReplayRing& ring, Prepare&& prepare, After&& after) {
    auto b = buffers();
    int64_t t = 0;
    fill(ring, t, b);
    prepare();
    int64_t i = 0;
    for (auto _ : state) {
        tarvo::push_encoded_packet(ring, {b[i % b.size()], t, i % 60 == 0}, tarvo::ring_window(30));
        after();
        t += kFrame;
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PushNoLive(benchmark::State& state) {
    tarvo::ReplayRing ring;
    push_loop(state, ring, [] {}, [] {});
}
BENCHMARK(BM_PushNoLive);

// The stream keeps up: every packet is queued and taken.
void BM_PushLiveDrained(benchmark::State& state) {
    tarvo::ReplayRing ring;
    auto [tx, rx] = tarvo::bounded_channel<EncodedPacket>(180);
    ring.attach_live({tx, std::make_shared<std::atomic<bool>>(false)});
    EncodedPacket got;
    push_loop(
        state, ring,
        [&] {
            while (rx.try_recv(got) == tarvo::RecvStatus::Ok) {
            }
        },
        [&] { rx.try_recv(got); });
}
BENCHMARK(BM_PushLiveDrained);

// The stream has stalled: every offer finds the channel full.
void BM_PushLiveFull(benchmark::State& state) {
    tarvo::ReplayRing ring;
    auto [tx, rx] = tarvo::bounded_channel<EncodedPacket>(180);
    auto resync = std::make_shared<std::atomic<bool>>(false);
    ring.attach_live({tx, resync});
    push_loop(state, ring, [] {}, [] {});
    if (!resync->load()) state.SkipWithError("the channel never filled");
}
BENCHMARK(BM_PushLiveFull);

}  // namespace
