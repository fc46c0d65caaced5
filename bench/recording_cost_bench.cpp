// One recording session on the screen, run for TARVO_BENCH_SECONDS (default
// 60) at 1280x720, 30 frames a second, for a whole-process measurement of
// its steady cost (bench/recording_cost_vs_ffmpeg.sh). Reports the frames
// the session skipped and its encoder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "engine/recording_session.h"

namespace {

void BM_recording_session(benchmark::State& state) {
    const char* env = std::getenv("TARVO_BENCH_SECONDS");
    const int seconds = env ? std::atoi(env) : 60;
    tarvo::CaptureSettings settings;
    settings.fps = 30;
    settings.bitrate = 6'000'000;
    settings.max_height = 720;
    settings.clip_seconds = 30;
    settings.buffer_seconds = 30;
    for (auto _ : state) {
        auto started = tarvo::start_capture(0, settings, true);
        if (auto* error = std::get_if<std::string>(&started)) {
            state.SkipWithError(error->c_str());
            return;
        }
        auto& session = std::get<tarvo::SessionPtr>(started);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        state.counters["frames_skipped"] = double(session->skipped->load());
        state.SetLabel(tarvo::session_encoder_name(*session));
        tarvo::drop_recording_session(*session);
    }
}
BENCHMARK(BM_recording_session)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
