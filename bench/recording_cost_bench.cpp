// One recording session on the screen, run for TARVO_BENCH_SECONDS (default
// 60) at the screen's height and TARVO_BENCH_FPS frames a second (default 30)
// with TARVO_BENCH_BITRATE bits a second (default 6 Mbit/s), for a
// whole-process measurement of its steady cost
// (bench/recording_cost_vs_ffmpeg.sh). Reports the frames the session
// skipped, its encoder, and how many heap allocations (operator new) the
// steady state made per frame: those counted from the fifth second on
// (TARVO_BENCH_WARMUP seconds; the ring fills for its first 35 s).
// TARVO_BENCH_ALLOC_STACKS=1 prints where each of those allocations was made.
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "engine/recording_session.h"

namespace {

std::atomic<uint64_t> allocations{0};
// With TARVO_BENCH_ALLOC_STACKS=1 every allocation of the steady state
// prints its call stack on stderr (addresses: resolve with addr2line).
std::atomic<bool> print_stacks{false};

void print_stack() {
    void* frames[32];
    const int n = backtrace(frames, 32);
    static const char line[] = "== allocation\n";
    (void)!write(2, line, sizeof line - 1);
    backtrace_symbols_fd(frames, n, 2);
}

void* counted(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (print_stacks.load(std::memory_order_relaxed)) print_stack();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* counted_aligned(std::size_t size, std::align_val_t align) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (print_stacks.load(std::memory_order_relaxed)) print_stack();
    void* p = nullptr;
    if (posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(align)), size ? size : 1) == 0) return p;
    throw std::bad_alloc();
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

void BM_recording_session(benchmark::State& state) {
    const int seconds = env_int("TARVO_BENCH_SECONDS", 60);
    const int fps = env_int("TARVO_BENCH_FPS", 30);
    // Allocations are counted from this second on: 5 by default; past the
    // ring's window (clip length + 5 s) the ring no longer grows.
    const int warm_up = env_int("TARVO_BENCH_WARMUP", 5);
    tarvo::CaptureSettings settings;
    settings.fps = static_cast<uint32_t>(fps);
    settings.bitrate = static_cast<uint32_t>(env_int("TARVO_BENCH_BITRATE", 6'000'000));
    settings.max_height = 2160;  // the screen's own size
    settings.clip_seconds = 30;
    settings.buffer_seconds = 30;
    for (auto _ : state) {
        auto started = tarvo::start_capture(0, settings, true);
        if (auto* error = std::get_if<std::string>(&started)) {
            state.SkipWithError(error->c_str());
            return;
        }
        auto& session = std::get<tarvo::SessionPtr>(started);
        const int warm = std::min(warm_up, seconds - 1);
        std::this_thread::sleep_for(std::chrono::seconds(warm));
        const bool stacks = env_int("TARVO_BENCH_ALLOC_STACKS", 0) != 0;
        if (stacks) {
            void* first[1];
            backtrace(first, 1);  // loads the unwinder now, not inside an allocation
        }
        const uint64_t allocated_before = allocations.load();
        print_stacks = stacks;
        std::this_thread::sleep_for(std::chrono::seconds(seconds - warm));
        print_stacks = false;
        const uint64_t steady_allocations = allocations.load() - allocated_before;
        state.counters["frames_skipped"] = double(session->skipped->load());
        state.counters["allocations_per_frame"] = double(steady_allocations) / double(std::max(1, (seconds - warm) * fps));
        state.SetLabel(tarvo::session_encoder_name(*session));
        tarvo::drop_recording_session(*session);
    }
}
BENCHMARK(BM_recording_session)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, std::align_val_t align) { return counted_aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted_aligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
