// Saving a clip from a full session: "--save STREAM.h264 OUT.mp4 FPS" loads a
// real Annex-B stream into a replay ring (one access unit per delimiter),
// fills both sound rings with a tone, and prints the milliseconds from the
// save_clip call to the final file, for bench/clip_save_bench.sh. Without
// arguments, a Google Benchmark of the same on synthetic packets.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "engine/clip_writer.h"
#include "engine/parameter_sets.h"
#include "../tests/engine/h264_units.h"

namespace {

using namespace tarvo;

// Timestamps in this file are in 100 ns ticks, so this value is one second.
constexpr int64_t kSecond = 10'000'000;

ClipSource session(const std::vector<std::vector<uint8_t>>& units, uint32_t fps, uint32_t width, uint32_t height) {
    ClipSource src;
    src.fps = fps;
    src.bitrate = 10'000'000;
    // Example: 300 units at 30 fps give 300 / 30 - 1 = 9 clip seconds; the second kept back leaves
    // room for the keyframe that precedes the clip's start.
    src.clip_seconds = static_cast<uint32_t>(units.size() / fps) - 1;  // a second to spare for the keyframe before the start
    src.ring = std::make_shared<ReplayRing>();
    // The sound rings get 10 s beyond the clip, so 19 s for the synthetic stream.
    const uint32_t seconds = src.clip_seconds + 10;
    src.pc_sound = make_audio_ring(seconds);
    src.microphone = make_audio_ring(seconds);
    src.mic_on = std::make_shared<std::atomic<bool>>(true);
    for (std::size_t i = 0; i < units.size(); ++i) {
        // Unit i is stamped one second plus i frame intervals; multiplying before dividing keeps
        // the stamp exact, e.g. i = 45 at 30 fps gives 10,000,000 + 450,000,000 / 30 = 25,000,000
        // (2.5 s).
        EncodedPacket p{std::make_shared<const std::vector<uint8_t>>(units[i]), kSecond + static_cast<int64_t>(i) * kSecond / fps,
                        test::has_idr_slice(units[i])};
        // Only the first keyframe supplies the header; later keyframes leave it as it is.
        if (p.keyframe && !src.ring->lock()->header) src.ring->lock()->header = find_parameter_sets(units[i]);
        // Each packet is pushed with the window that ring_window derives from the clip length.
        push_encoded_packet(*src.ring, std::move(p), ring_window(src.clip_seconds));
    }
    src.ring->lock()->width = width;
    src.ring->lock()->height = height;
    // Enough frames to cover every second of the sound rings at 48 kHz, e.g. 19 × 48,000 = 912,000
    // frames.
    std::vector<StereoFrame> tone(static_cast<std::size_t>(seconds) * 48'000);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        // A 1 kHz sine at 0.3 amplitude, the same on both channels.
        const float v = 0.3f * static_cast<float>(std::sin(2 * 3.14159265358979 * 1000 * static_cast<double>(i) / 48'000));
        tone[i] = {v, v};
    }
    for (auto* ring : {src.pc_sound.get(), src.microphone.get()}) {
        // Writes go through the ring's mutex, as a capture thread's do.
        std::lock_guard lock(ring->mutex);
        write_audio_frames(*ring, 0, tone);
    }
    return src;
}

// 10 s at 30 fps of random bytes in NAL framing at 10 Mbit/s.
std::vector<std::vector<uint8_t>> synthetic_units() {
    // A fixed seed gives every run the same payload bytes.
    std::mt19937 rng(7);
    const std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02, 0x27, 0xE5, 0x84, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xF0, 0x3C, 0x60, 0xC6, 0x58};
    const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
    std::vector<std::vector<uint8_t>> units;
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> u = {0, 0, 0, 1, 0x09, 0xF0};
        // Every 30th unit, once a second at 30 fps, carries the parameter sets ahead of its slice.
        if (i % 30 == 0) {
            u.insert(u.end(), sps.begin(), sps.end());
            u.insert(u.end(), pps.begin(), pps.end());
        }
        u.insert(u.end(), {0, 0, 0, 1, static_cast<uint8_t>(i % 30 == 0 ? 0x65 : 0x41)});
        // Each byte lies in 2..254, so no 0 0 1 start code can form inside the payload; 10,000,000
        // / 8 / 30 = 41,666 bytes per unit gives about 10 Mbit/s.
        for (int b = 0; b < 10'000'000 / 8 / 30; ++b) u.push_back(static_cast<uint8_t>(rng() % 253 + 2));  // no start codes
        units.push_back(std::move(u));
    }
    return units;
}

void BM_SaveClip(benchmark::State& state) {
    // The source is built once outside the loop, so only the save and the file removal are timed.
    const ClipSource src = session(synthetic_units(), 30, 1920, 1080);
    const auto dir = std::filesystem::temp_directory_path() / "tarvo_clip_save_bench";
    std::filesystem::create_directories(dir);
    for (auto _ : state) {
        const auto out = dir / "clip.mp4";
        // Removing the earlier output makes each iteration write a fresh file.
        std::filesystem::remove(out);
        if (save_clip(src, out, 300)) state.SkipWithError("save failed");
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveClip)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Any other argument list falls through to the benchmark runner.
    if (argc == 5 && std::strcmp(argv[1], "--save") == 0) {
        std::ifstream in(argv[2], std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto units = test::split_access_units(bytes);
        const ClipSource src = session(units, static_cast<uint32_t>(std::atoi(argv[4])), 1920, 1080);
        std::filesystem::remove(argv[3]);
        // Timing starts after the stream is loaded and the rings are filled, so only save_clip is
        // measured.
        const auto t0 = std::chrono::steady_clock::now();
        auto error = save_clip(src, argv[3], 300);
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (error) {
            std::fprintf(stderr, "%s\n", error->c_str());
            return 1;
        }
        // The milliseconds are the only thing printed on stdout, for the script to read.
        std::printf("%.1f\n", ms);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
