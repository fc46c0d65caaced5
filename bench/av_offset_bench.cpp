// Sound against picture in a saved clip, over a long session: a white flash
// on the screen and a beep into the default sink (the PC sound) at the same moment, shortly after
// the start, right after frames were skipped under forced load, and at the
// end of a session of TARVO_BENCH_SECONDS (default 300, the longest clip);
// the whole session is then saved as one clip and read back with ffmpeg.
// Prints, for each flash, how far the beep's onset lies from the flash's
// first frame in the clip (less what the bench itself put between them),
// and one "tableau:" line with the worst of the three for bench/run_all.sh.
// Needs an X display and a sound server
// (bench/av_offset.sh starts both).
#include <pulse/simple.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "engine/clip_writer.h"
#include "engine/recording_session.h"
#include "testkit/beep_player.h"
#include "testkit/media_probe.h"
#include "testkit/run_tool.h"
#include "x_painter.h"

namespace {

using namespace tarvo;

// Busy threads on one processor, with the whole process moved there, for
// `seconds`: the capture thread gets a small share and misses its ticks.
// (Real-time hogs when the bench may raise their priority.)
void force_skips(double seconds) {
    cpu_set_t all, one;
    sched_getaffinity(0, sizeof all, &all);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    }
    std::vector<pid_t> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        threads.push_back(pid_t(std::atoi(entry.path().filename().c_str())));
    }
    for (pid_t t : threads) sched_setaffinity(t, sizeof one, &one);
    std::atomic<bool> done{false};
    std::vector<std::thread> hogs;
    for (int i = 0; i < 12; ++i) {
        hogs.emplace_back([&] {
            sched_setaffinity(0, sizeof one, &one);
            // Real-time priority where allowed (the kernel still leaves the
            // others 5 %): the capture thread then surely misses its ticks.
            sched_param rt{};
            rt.sched_priority = 1;
            (void)sched_setscheduler(0, SCHED_FIFO, &rt);
            volatile uint64_t x = 0;
            while (!done) x = x + 1;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    done = true;
    for (auto& h : hogs) h.join();
    for (pid_t t : threads) sched_setaffinity(t, sizeof all, &all);
}

}  // namespace

int main() {
    const char* env = std::getenv("TARVO_BENCH_SECONDS");
    const int seconds = std::clamp(env ? std::atoi(env) : 300, 30, 300);
    test::XPainter painter;
    if (!painter.ok()) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    const int W = DisplayWidth(painter.display(), 0), H = DisplayHeight(painter.display(), 0);
    Window win = painter.create_window(0, 0, W, H);
    painter.fill(win, 0, 0, W, H, {0, 0, 0});
    test::BeepPlayer player(nullptr, 1'000, 0.3, "tarvo bench");
    if (!player.ok()) {
        std::fprintf(stderr, "no sound server\n");
        return 2;
    }

    CaptureSettings settings;
    settings.fps = 30;
    settings.bitrate = 2'000'000;
    settings.max_height = 720;
    settings.clip_seconds = uint32_t(seconds);
    settings.buffer_seconds = uint32_t(seconds);
    auto started = start_capture(0, settings, false);
    if (auto* error = std::get_if<std::string>(&started)) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return 1;
    }
    SessionPtr session = std::move(std::get<SessionPtr>(started));
    const int64_t begin = monotonic_100ns();
    auto sleep_to = [&](double s) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(0, int64_t(s * 1e9) - (monotonic_100ns() - begin) * 100)));
    };
    // Flash and beep together; returns how long after the flash the beep was
    // heard less how long after it the next frame was due (ms): a frame
    // shows what the screen held at its tick, so the flash lands on the
    // first frame due after it, and that wait is the frame grid's, not a
    // fault of the sound's placement.
    const int64_t interval = 10'000'000 / settings.fps;
    auto flash = [&] {
        painter.fill(win, 0, 0, W, H, {255, 255, 255});
        const int64_t at = monotonic_100ns();
        player.beep();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        painter.fill(win, 0, 0, W, H, {0, 0, 0});
        int64_t grid = 0;
        {
            auto ring = session->ring->lock();
            if (!ring->packets.empty()) grid = ring->packets.back().time;
        }
        const int64_t in_session = at - session->clock_origin;
        const int64_t next_due = in_session + (((grid - in_session) % interval) + interval) % interval;
        return double(player.onset_heard() - at - (next_due - in_session)) / 10'000;
    };
    std::vector<double> leads;  // ms
    sleep_to(3);
    leads.push_back(flash());
    sleep_to(seconds - 9);
    const uint64_t skipped_before = session->skipped->load();
    force_skips(1.5);
    const uint64_t forced = session->skipped->load() - skipped_before;
    leads.push_back(flash());
    sleep_to(seconds - 2);
    leads.push_back(flash());
    sleep_to(seconds + 1);

    const std::string clip = (std::filesystem::temp_directory_path() / "tarvo_av_offset_bench.mp4").string();
    std::filesystem::remove(clip);
    auto error = save_clip(clip_source(*session), clip, uint32_t(seconds));
    const uint64_t skipped = session->skipped->load();
    drop_recording_session(*session);
    if (error) {
        std::fprintf(stderr, "save: %s\n", error->c_str());
        return 1;
    }

    const auto bright = test::frame_brightness(clip);
    const auto sound = test::decoded_audio(clip);
    const double audio_start = std::atof(test::probe(clip, "-select_streams a:0 -show_entries stream=start_time")["start_time"].c_str());
    std::filesystem::remove(clip);
    const char* names[] = {"début", "après des images sautées", "fin"};
    std::vector<double> skews;
    size_t k = 1;
    for (size_t n = 0; n < leads.size(); ++n) {
        while (k < bright.size() && !(bright[k].second > 128 && bright[k - 1].second <= 128)) ++k;
        if (k >= bright.size()) {
            std::fprintf(stderr, "flash %zu absent from the clip\n", n + 1);
            return 1;
        }
        const double flash_t = bright[k].first;
        const double gap_ms = (bright[k].first - bright[k - 1].first - 1.0 / 30) * 1000;
        ++k;
        size_t onset = sound.size();
        for (size_t i = size_t(std::max(0.0, flash_t - audio_start - 0.5) * 48'000); i < sound.size(); ++i) {
            if (std::abs(sound[i]) > 0.1f) {
                onset = i;
                break;
            }
        }
        if (onset >= sound.size()) {
            std::fprintf(stderr, "beep %zu absent from the clip\n", n + 1);
            return 1;
        }
        const double onset_t = audio_start + double(onset) / 48'000.0;
        const double skew = (onset_t - flash_t) * 1000 - leads[n];
        skews.push_back(skew);
        std::printf("%s : flash à %.3f s (écart avant l'image %.1f ms), bip à %.3f s (entendu %.1f ms après l'image due) : "
                    "son %+.1f ms par rapport à l'image\n",
                    names[n], flash_t, gap_ms, onset_t, leads[n], skew);
    }
    double worst = 0;
    for (double s : skews) worst = std::abs(s) > std::abs(worst) ? s : worst;
    std::printf("images sautées : %llu, dont %llu sous la charge forcée\n", (unsigned long long)skipped,
                (unsigned long long)forced);
    std::printf("tableau: décalage son/image, clip de %d s | ms | %+.1f | %+.1f / %+.1f / %+.1f | début / après saut (%llu "
                "images) / fin, limite ±17 ms\n",
                seconds, worst, skews[0], skews[1], skews[2], (unsigned long long)forced);
    return 0;
}
