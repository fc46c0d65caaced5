// The video path's hot spots (parameter-set search, NV12 conversion) and the
// whole path in real time: screen capture, conversion and H.264 encoding at
// 1920×1080 and 60 frames a second, paced like the recording loop.
// BM_paint_screen only animates the screen for the comparison script.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <X11/Xlib.h>

#include "engine/h264_encoder.h"
#include "engine/parameter_sets.h"
#include "engine/screen_capture.h"
#include "engine/video_converter.h"

namespace {

using namespace tarvo;

// An unset or empty variable gives the fallback; atof gives 0 for text that is not a number, so
// "abc" means 0 seconds.
double env_seconds(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
}

// Steady clock in 100 ns units, the units of the frame interval and of the times given to the
// encoder.
int64_t now_100ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
}

// User plus system time of the whole process, every thread included, so the encoder's own threads
// count too.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// An access unit as an encoder gives a keyframe: SPS, PPS, then a large slice.
void BM_find_parameter_sets(benchmark::State& state) {
    std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 0x64, 0, 0x28, 0xac, 0xd9, 0, 0, 0, 1, 0x68, 0xeb, 0xe3, 0xcb,
                               0, 0, 0, 1, 0x65};
    std::mt19937 rng(7);
    // Bytes run from 1 to 255, never 0, and a start code needs two zero bytes in a row.
    for (int64_t i = 0; i < state.range(0); ++i) au.push_back(uint8_t(rng() % 255 + 1));  // no stray start codes
    for (auto _ : state) benchmark::DoNotOptimize(find_parameter_sets(au));
    // Counts the whole unit, headers included.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(au.size()));
}
// 20,000 and 200,000 slice bytes after the headers.
BENCHMARK(BM_find_parameter_sets)->Arg(20'000)->Arg(200'000);

void BM_nv12_conversion(benchmark::State& state) {
    // Arguments: source width, source height and the output height asked of output_size.
    uint32_t sw = uint32_t(state.range(0)), sh = uint32_t(state.range(1));
    FrameSize out = output_size(sw, sh, uint32_t(state.range(2)));
    BgraFrame source;
    source.width = sw;
    source.height = sh;
    source.pixels.resize(size_t(sw) * sh * 4);
    std::mt19937 rng(3);
    for (auto& b : source.pixels) b = uint8_t(rng());
    auto converter = create_video_converter(sw, sh, out.width, out.height);
    if (!converter) {
        state.SkipWithError(converter.error().text().c_str());
        return;
    }
    uint64_t i = 0;
    // Each conversion gets the next frame index.
    for (auto _ : state) benchmark::DoNotOptimize(convert_frame(converter.value(), source.view(), i++).ok());
    // Conversions per second of measured time.
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// 1080p kept at 1080, 1440p brought to 1080, 1080p brought to 720, and 1366×768 at 720.
BENCHMARK(BM_nv12_conversion)->Args({1920, 1080, 1080})->Args({2560, 1440, 1080})->Args({1920, 1080, 720})->Args({1366, 768, 720});

// The recording loop's work for TARVO_BENCH_SECONDS (10 by default): a frame
// every 1/60 s, frames more than 4 intervals late skipped, frames without an
// input credit skipped (and not converted).
void BM_video_path_realtime(benchmark::State& state) {
    // Without DISPLAY there is no X screen to capture.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        state.SkipWithError("pas d'affichage X");
        return;
    }
    const double seconds = env_seconds("TARVO_BENCH_SECONDS", 10);
    const uint32_t fps = 60, bitrate = 12'000'000;
    // The single iteration builds the device, capture, converter and encoder itself, so their
    // setup falls inside the measured real time.
    for (auto _ : state) {
        auto gpu = create_gpu_device();
        if (!gpu) return state.SkipWithError(gpu.error().text().c_str());
        auto capture = create_capture_item(gpu.value(), 0, fps);
        if (!capture) return state.SkipWithError(capture.error().text().c_str());
        platform::Result<bool> first = false;
        // Up to 250 tries 20 ms apart, about 5 s, ending early on an error or once a frame has
        // arrived.
        for (int i = 0; i < 250 && first.ok() && !first.value(); ++i) {
            first = next_capture_frame(capture.value());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!first.ok() || !capture->frame) return state.SkipWithError("aucune image");
        FrameSize out = output_size(capture->frame_width, capture->frame_height, 1080);
        auto converter = create_video_converter(capture->frame_width, capture->frame_height, out.width, out.height);
        if (!converter) return state.SkipWithError(converter.error().text().c_str());
        // Encoders are ordered by the capture GPU's adapter; the choice yields either an encoder
        // or a text saying why none could be used.
        auto candidates = platform::enum_h264_encoders();
        order_candidates(candidates, gpu->adapter_id);
        auto chosen = choose_h264_encoder(std::move(candidates), out.width, out.height, fps, bitrate);
        if (auto* text = std::get_if<std::string>(&chosen)) return state.SkipWithError(text->c_str());
        H264Encoder& encoder = std::get<H264Encoder>(chosen);

        uint64_t encoded = 0, skipped = 0, bytes = 0;
        auto on_packet = [&](EncodedPacket p) {
            ++encoded;
            bytes += p.data->size();
        };
        // At 60 fps the interval is 166,666 units and the late limit 666,664.
        const int64_t interval = 10'000'000 / fps, late_limit = 4 * interval;
        const double cpu_start = cpu_seconds();
        // With the default 10 s, the end lies 100,000,000 units after the start.
        const int64_t start = now_100ns(), end = start + int64_t(seconds * 1e7);
        for (uint64_t i = 0;; ++i) {
            int64_t due = start + int64_t(i) * interval, now;
            // Sleeps in slices of at most 4 ms (the 100 ns units divided by 10 give microseconds),
            // draining encoder output between slices so that packets do not wait for the next
            // frame.
            while ((now = now_100ns()) < due) {
                int64_t us = (due - now) / 10;
                std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(us, 4000)));
                if (auto e = drain_encoder_events(encoder, on_packet); !e.ok()) return state.SkipWithError(e.error().text().c_str());
            }
            if (now >= end) break;
            // Example: frame 10 late by 700,000 units gives n = 4, so this capture is timed as
            // frame 14 and frames 10 to 13 count as skipped.
            if (now - due > late_limit) {
                uint64_t n = uint64_t((now - due) / interval);
                i += n;
                skipped += n;
            }
            auto got = next_capture_frame(capture.value());
            if (!got) return state.SkipWithError(got.error().text().c_str());
            // A frame the encoder cannot take is skipped before it is converted.
            if (auto e = drain_encoder_events(encoder, on_packet); !e.ok()) return state.SkipWithError(e.error().text().c_str());
            // No credit means the encoder takes no input now, and the frame is dropped before its
            // conversion cost is paid.
            if (encoder.input_credits == 0) {
                ++skipped;
                continue;
            }
            auto nv12 = convert_frame(converter.value(), capture->frame->view(), i);
            if (!nv12) return state.SkipWithError(nv12.error().text().c_str());
            // The timestamp is the frame's slot since the start, and its duration is one interval.
            auto submitted = submit_encoder_input(encoder, *nv12.value(), int64_t(i) * interval, interval);
            if (!submitted) return state.SkipWithError(submitted.error().text().c_str());
            if (auto e = drain_encoder_events(encoder, on_packet); !e.ok()) return state.SkipWithError(e.error().text().c_str());
        }
        // Wall time runs up to now, so the last drain is counted.
        const double cpu = cpu_seconds() - cpu_start, wall = double(now_100ns() - start) / 1e7;
        drop_h264_encoder(encoder);
        state.SetLabel(std::get<H264Encoder>(chosen).name);
        state.counters["frames_encoded"] = double(encoded);
        state.counters["frames_skipped"] = double(skipped);
        // For example, 4 s of CPU over 10 s of wall gives 0.4.
        state.counters["cpu_s_per_video_s"] = cpu / wall;
        // For example, 15,000,000 bytes in 10 s give 12,000 kbit/s.
        state.counters["kbit_per_s"] = double(bytes) * 8 / wall / 1000;
    }
}
// One iteration, timed in real time and reported in seconds.
BENCHMARK(BM_video_path_realtime)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Moves a coloured bar over the whole screen 60 times a second for
// TARVO_BENCH_PAINT_SECONDS (12 by default), so that both sides of the
// comparison encode a changing picture.
void BM_paint_screen(benchmark::State& state) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return state.SkipWithError("pas d'affichage X");
    const double seconds = env_seconds("TARVO_BENCH_PAINT_SECONDS", 12);
    int screen = DefaultScreen(d);
    int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    XSetWindowAttributes attrs{};
    // override_redirect keeps the window manager from placing or decorating the window, so it
    // covers the whole screen.
    attrs.override_redirect = True;
    Window win = XCreateWindow(d, DefaultRootWindow(d), 0, 0, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect, &attrs);
    XMapRaised(d, win);
    GC gc = XCreateGC(d, win, 0, nullptr);
    for (auto _ : state) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (unsigned n = 0; std::chrono::steady_clock::now() < end; ++n) {
            // n % 64 makes the background repeat every 64 frames.
            XSetForeground(d, gc, 0x203040 + (n % 64) * 0x010203);
            XFillRectangle(d, win, gc, 0, 0, unsigned(w), unsigned(h));
            XSetForeground(d, gc, 0xE0A020);
            // A bar 160 pixels wide moves 16 pixels a frame and wraps at the screen width: with w
            // = 1920, frame 120 puts it back at x = 0.
            XFillRectangle(d, win, gc, int(n * 16 % unsigned(w)), 0, 160, unsigned(h));
            XSetForeground(d, gc, 0x20E0C0);
            // A bar 90 pixels high moves down 9 pixels a frame and wraps at the screen height.
            XFillRectangle(d, win, gc, 0, int(n * 9 % unsigned(h)), unsigned(w), 90);
            // Waits until the server has drawn the frame, so drawing time adds to the pause.
            XSync(d, False);
            // About 1/60 s; with the drawing time added, the rate stays a little under 60.
            std::this_thread::sleep_for(std::chrono::microseconds(16'667));
        }
    }
    XFreeGC(d, gc);
    XDestroyWindow(d, win);
    XCloseDisplay(d);
}
BENCHMARK(BM_paint_screen)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
