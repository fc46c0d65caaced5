// One 1920×1080 frame of each scene kind composed over a captured picture,
// with a full chat panel, a webcam picture, two image layers and an alert
// card: the cost the capture thread pays per live frame. The report gives
// the median and the worst of 600 frames (repetitions of single frames).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "engine/png_writer.h"
#include "studio/scene_renderer.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Holds everything one scene kind's renderer reads from: the captured picture, a temporary folder
// with two generated PNG images, the scene, sixty chat messages and the webcam shares. The sources
// capture `this`, so a Rig must not move once built; rig_of keeps each one behind a unique_ptr.
struct Rig {
    // Every byte of the 1920×1080 BGRA picture is 90, which is 8,294,400 bytes in all.
    Rig(const std::string& kind) : picture(1920 * 1080 * 4, 90) {
        // The process id in the folder name keeps two runs at the same time apart.
        dir = fs::temp_directory_path() / ("scene-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        std::vector<uint8_t> rgb(400 * 200 * 3);
        // The bytes wrap at 256 and give a repeating pattern: i = 37 gives 259, stored as 3.
        for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7);
        (void)write_png(dir / "logo.png", 400, 200, rgb);
        (void)write_png(dir / "frame.png", 400, 200, rgb);
        scene.scene = kind;
        scene.cam_on = true;
        scene.cam = "cam";
        // Starts from process_scene_sources() and replaces the providers below; the rest, such as
        // now, stays as it is.
        SceneSources s = process_scene_sources();
        s.scene = [this] { return scene; };
        s.layers = [] {
            // Generation 1 on every call, with the two images named as the files written into the
            // folder that the overlays source returns.
            return std::make_pair(uint64_t{1}, std::vector<Layer>{{"logo.png", 0.7f, 0.05f, 0.2f, 0.8f, true},
                                                                   {"frame.png", 0.02f, 0.4f, 0.3f, 1.0f, true}});
        };
        s.overlays = [this] { return dir; };
        s.alert = [] { return std::optional<ShownAlert>(ShownAlert{"NOUVEAU FOLLOWER", "Kaelis", 3.0f}); };
        s.feed = [] { return std::vector<FeedLine>{{"Brakka", "Fusil", 1.0f}, {"Orvyn", "Couteau", 2.0f}}; };
        s.channel = [] { return ChannelInfo{"Kaelis", {{"sam. 20:00", "Skarnel"}, {"dim. 18:30", "Skarnel"}}}; };
        // The last n messages: min keeps the start inside the vector, so n = 100 returns all 60.
        s.chat = [this](size_t n) { return std::vector<ChatMessage>(chat.end() - std::min(n, chat.size()), chat.end()); };
        // Puts one 1280×720 frame into the share's slot under its mutex, and keeps the share for
        // the rig's lifetime.
        s.start_webcam = [this](WebcamShare share) {
            WebcamFrame f;
            f.width = 1280, f.height = 720, f.frame_number = 1;
            f.pixels.assign(size_t(1280) * 720 * 4, 128);
            std::lock_guard lock(share.slot->mutex);
            share.slot->frame = std::move(f);
            shares.push_back(share);
        };
        // Every message gets the same receive time, read from the sources' clock.
        const auto now = s.now();
        for (uint64_t i = 0; i < 60; ++i) {
            ChatMessage m;
            m.id = i + 1;
            m.name = "Viewer" + std::to_string(i);
            m.text = "message numéro " + std::to_string(i) + " avec un peu de texte 🎉";
            m.received = now;
            chat.push_back(m);
        }
        renderer = std::move(create_scene_renderer(s).value());
    }
    // The renderer goes first, while its folder still exists; the error_code overload keeps a
    // failed removal from throwing out of the destructor.
    ~Rig() {
        renderer.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::vector<uint8_t> picture;
    fs::path dir;
    Scene scene = scene_default();
    std::vector<ChatMessage> chat;
    std::vector<WebcamShare> shares;
    std::unique_ptr<Renderer> renderer;
};

// One rig per kind for the whole run: every repetition is one more frame of
// the same live session.
Rig& rig_of(const std::string& kind) {
    // Static, so each rig lasts until the process exits and every repetition reuses it.
    static std::map<std::string, std::unique_ptr<Rig>> rigs;
    auto& slot = rigs[kind];
    if (!slot) {
        slot = std::make_unique<Rig>(kind);
        // Rows are 1920 × 4 = 7,680 bytes apart, with no padding.
        const platform::BgraView view{slot->picture.data(), 1920 * 4, 1920, 1080};
        slot->renderer->compose_frame(view, true);  // caches and layer images
    }
    return *slot;
}

// One frame per repetition; an error result marks the run skipped and gives its text.
void compose(benchmark::State& state, const std::string& kind) {
    Rig& rig = rig_of(kind);
    const platform::BgraView view{rig.picture.data(), 1920 * 4, 1920, 1080};
    for (auto _ : state) {
        auto out = rig.renderer->compose_frame(view, true);
        if (!out.ok()) state.SkipWithError(out.error().text().c_str());
        benchmark::DoNotOptimize(out);
    }
}

// The floor: copying one whole frame, to compare with the composing times.
void copy_floor(benchmark::State& state) {
    std::vector<uint8_t> a(1920 * 1080 * 4, 1), b(1920 * 1080 * 4);
    for (auto _ : state) {
        std::copy(a.begin(), a.end(), b.begin());
        benchmark::DoNotOptimize(b.data());
    }
}

// The slowest repetition; the vector holds the 600 repetition times, so it is not empty.
double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// #kind turns the token into the string argument, so SCENE_BENCH(game) composes the kind "game".
// Only the aggregates, this worst among them, are reported.
#define SCENE_BENCH(kind)                                                                                  \
    BENCHMARK_CAPTURE(compose, kind, #kind)                                                                \
        ->Unit(benchmark::kMillisecond)                                                                    \
        ->Iterations(1)                                                                                    \
        ->Repetitions(600)                                                                                 \
        ->ReportAggregatesOnly(true)                                                                       \
        ->ComputeStatistics("worst", worst)

SCENE_BENCH(game);
SCENE_BENCH(desk);
SCENE_BENCH(soon);
SCENE_BENCH(pause);
// Fifty repetitions, reported as aggregates without a worst.
BENCHMARK(copy_floor)->Unit(benchmark::kMillisecond)->Repetitions(50)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tarvo
