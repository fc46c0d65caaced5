// tarvo-load-run <seconds> <max height> <fps> <clip every N s> <clips folder>:
// a recording session of the screen (the real capture, encoder and sound
// server) with a clip saved every N seconds while another thread reads the
// clip list the way the page polls it. Prints its figures, one "name value"
// per line: the peak resident memory of the first and of the last window of
// the run (half the run, a minute at most), the same for the bytes the
// program's allocations hold, the frames skipped, the clips saved and the
// saves that failed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <mutex>
#include <string>
#include <thread>

#include "engine/clip_writer.h"
#include "engine/recording_session.h"
#include "library/clip_list.h"

using namespace tarvo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

uint64_t resident_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// What the program's allocations hold right now, without what the allocator
// keeps cached for later: resident memory also counts the allocator's spare
// pages (and, under the address sanitizer, its shadow of them), which creep up
// over a run whatever the program holds.
uint64_t allocated_kb() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes() / 1024;
#else
    const struct mallinfo2 m = mallinfo2();
    return (m.uordblks + m.hblkhd) / 1024;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage : tarvo-load-run <secondes> <hauteur> <fps> <clip toutes les N s> <dossier>\n");
        return 2;
    }
    const int seconds = std::stoi(argv[1]);
    CaptureSettings settings;
    settings.max_height = static_cast<uint32_t>(std::stoul(argv[2]));
    settings.fps = static_cast<uint32_t>(std::stoul(argv[3]));
    settings.bitrate = settings.max_height >= 1080 ? 10'000'000 : 4'500'000;
    settings.clip_seconds = 10;
    settings.buffer_seconds = 10;
    const int every = std::stoi(argv[4]);
    const fs::path folder = argv[5];
    fs::create_directories(folder);

    auto started = start_capture(0, settings, true);
    if (auto* error = std::get_if<std::string>(&started)) {
        std::fprintf(stderr, "démarrage raté : %s\n", error->c_str());
        return 1;
    }
    SessionPtr session = std::move(std::get<SessionPtr>(started));

    const auto start = Clock::now();
    const auto window = std::chrono::seconds(std::min(60, seconds / 2));
    const auto end = start + std::chrono::seconds(seconds);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> first_peak{0}, last_peak{0}, first_heap{0}, last_heap{0}, polls{0};

    std::thread sampler([&] {
        while (!done) {
            const auto now = Clock::now();
            const uint64_t kb = resident_kb();
            const uint64_t heap = allocated_kb();
            if (now - start < window) {
                first_peak = std::max<uint64_t>(first_peak, kb);
                first_heap = std::max<uint64_t>(first_heap, heap);
            }
            if (end - now <= window) {
                last_peak = std::max<uint64_t>(last_peak, kb);
                last_heap = std::max<uint64_t>(last_heap, heap);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::thread page([&] {
        while (!done) {
            (void)list_clips_in(folder, PathSet{});
            ++polls;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });

    int saved = 0, failed = 0;
    for (int n = 1;; ++n) {
        const auto at = start + std::chrono::seconds(n * every);
        if (at > end) break;
        std::this_thread::sleep_until(at);
        char name[32];
        std::snprintf(name, sizeof name, "clip-%04d.mp4", n);
        if (auto error = save_clip(clip_source(*session), folder / name, settings.clip_seconds)) {
            std::fprintf(stderr, "clip %d raté : %s\n", n, error->c_str());
            ++failed;
        } else {
            ++saved;
        }
    }
    std::this_thread::sleep_until(end);
    const uint64_t skipped = session->skipped->load();
    const auto reason = session_stop_reason(*session);
    done = true;
    sampler.join();
    page.join();
    drop_recording_session(*session);

    std::printf("rss_first_kb %llu\nrss_last_kb %llu\nheap_first_kb %llu\nheap_last_kb %llu\nskipped %llu\nclips %d\n"
                "failed %d\npolls %llu\n",
                static_cast<unsigned long long>(first_peak.load()), static_cast<unsigned long long>(last_peak.load()),
                static_cast<unsigned long long>(first_heap.load()), static_cast<unsigned long long>(last_heap.load()),
                static_cast<unsigned long long>(skipped), saved, failed, static_cast<unsigned long long>(polls.load()));
    if (reason) std::printf("stopped %s\n", reason->c_str());
    return reason ? 1 : 0;
}
