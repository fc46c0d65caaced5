// The index-first rewrite of a 50 MB ffmpeg file (index at the end), and with
// "--rewrite FILE" a single rewrite for bench/faststart_vs_ffmpeg.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/faststart.h"

namespace {

namespace fs = std::filesystem;

// The source file: $TARVO_BENCH_MP4 when set, else made once with ffmpeg.
fs::path source_file() {
    // Cached for the process: the file is located or made at most once across benchmark runs.
    static fs::path made;
    if (!made.empty()) return made;
    // A given path is returned unchecked; the benchmark itself tests that it exists.
    if (const char* given = std::getenv("TARVO_BENCH_MP4")) return made = given;
    made = fs::temp_directory_path() / "tarvo-faststart-bench-source.mp4";
    // A source made by an earlier run is reused.
    if (!fs::exists(made)) {
        const fs::path script = fs::path(__FILE__).parent_path() / "make_test_mp4.sh";
        // On a script failure the path is cleared, so the caller skips and a later call tries
        // again.
        if (std::system((script.string() + " '" + made.string() + "'").c_str()) != 0) made.clear();
    }
    return made;
}

void BM_FaststartFile(benchmark::State& state) {
    const fs::path source = source_file();
    if (source.empty() || !fs::exists(source)) {
        state.SkipWithError("no source file (ffmpeg missing?)");
        return;
    }
    const fs::path work = fs::temp_directory_path() / "tarvo-faststart-bench-work.mp4";
    for (auto _ : state) {
        // The copy is untimed; it restores the source bytes so every timed rewrite starts from the
        // same file.
        state.PauseTiming();
        fs::copy_file(source, work, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        tarvo::FaststartOutcome outcome{};
        // Any outcome other than Moved counts as a failure.
        if (!tarvo::faststart_mp4(work, &outcome).ok() || outcome != tarvo::FaststartOutcome::Moved) {
            state.SkipWithError("rewrite failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(source)));
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove(work, ec);
}
BENCHMARK(BM_FaststartFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--rewrite") == 0) {
        tarvo::FaststartOutcome outcome{};
        if (auto moved = tarvo::faststart_mp4(argv[2], &outcome); !moved.ok()) {
            std::fprintf(stderr, "%s\n", moved.error().text().c_str());
            return 1;
        }
        // Exit codes: 0 when the index was moved, 2 when the rewrite succeeded with another
        // outcome, 1 on error.
        return outcome == tarvo::FaststartOutcome::Moved ? 0 : 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
