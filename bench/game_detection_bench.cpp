// Cost of one game check on this machine: a walk of /proc and, with a
// display, the window queries. The engine checks every 3 s and the game
// watcher every 15 s. Run under a display (e.g. tests/peers/with-peers) to
// include the X11 part.
#include <benchmark/benchmark.h>

#include "engine/game_detection.h"

namespace {

void BM_ProcessRunning(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tarvo::process_running("skarnel"));
}
BENCHMARK(BM_ProcessRunning)->Unit(benchmark::kMillisecond);

void BM_FindProcessWindowOfEveryProcess(benchmark::State& state) {
    // "sh" names many processes: the window walk runs every time.
    for (auto _ : state) benchmark::DoNotOptimize(tarvo::find_process_window("sh"));
}
BENCHMARK(BM_FindProcessWindowOfEveryProcess)->Unit(benchmark::kMillisecond);

void BM_DetectGame(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tarvo::detect_game("skarnel"));
}
BENCHMARK(BM_DetectGame)->Unit(benchmark::kMillisecond);

}  // namespace
