// Hot paths of the sound rings: an audio thread's packet (conversion and
// write under the lock) and a reader's block of 1,024 frames at 48 kHz from
// a 44.1 kHz ring (what the live stream reads every 21 ms).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "engine/audio_convert.h"
#include "engine/audio_ring.h"

namespace {

using namespace tarvo;

void BM_ConvertAndWritePacket(benchmark::State& state) {
    auto ring = make_audio_ring(310);  // the largest ring: 300 s of buffer
    const uint32_t frames = 480;       // 10 ms of a 48 kHz float stereo device
    std::vector<uint8_t> bytes(frames * 8);
    for (uint32_t k = 0; k < frames * 2; ++k) {
        const float v = static_cast<float>(std::sin(k * 0.01));
        std::memcpy(&bytes[k * 4], &v, 4);
    }
    const PacketLayout layout{2, 8, 4, true};
    int64_t target = 0;
    for (auto _ : state) {
        auto converted = convert_packet(bytes.data(), frames, layout, false);
        std::lock_guard lock(ring->mutex);
        write_audio_frames(*ring, target, converted);
        target += frames;
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_ConvertAndWritePacket);

void BM_ReadBlockFrom44kRing(benchmark::State& state) {
    auto ring = make_audio_ring(70);
    resize_audio_ring(*ring, 44'100);
    std::vector<StereoFrame> second(44'100);
    for (size_t i = 0; i < second.size(); ++i) second[i] = {static_cast<float>(std::sin(i * 0.1)), 0.25f};
    for (int s = 0; s < 70; ++s) write_audio_frames(*ring, s * 44'100, second);
    int64_t t = 0;
    for (auto _ : state) {
        auto out = read_audio_locked(*ring, t, 1'024);
        benchmark::DoNotOptimize(out.data());
        t = (t + 213'333) % (60 * 10'000'000LL);
    }
    state.SetItemsProcessed(state.iterations() * 1'024);
}
BENCHMARK(BM_ReadBlockFrom44kRing);

}  // namespace
