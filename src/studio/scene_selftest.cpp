/*
 * Renders every theme, kind and size combination of the scene into PNG files and writes "ok" or
 * the failure's text to scenetest.txt. The base frame is either the given picture, stretched to
 * the test size, or a generated landscape. A fixed webcam image is placed in the renderer
 * directly. Demo chat, channel info, an alert and feed lines are pushed into the process's stores
 * before rendering. SceneKeeper saves the Scene and scene.json first and puts them back when it is
 * destroyed, which happens before the report is written.
 */
#include "studio/scene_selftest.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>

#include "core/paths.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "studio/channel_info.h"
#include "studio/live_overlay.h"
#include "studio/scene_draw.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// There are twelve renders: for each of the two themes, "game" in three sizes plus "desk", "soon"
// and "pause" in the medium size.
constexpr SceneTestRender kRenders[] = {
    {"skarnel", "game", "m"}, {"skarnel", "game", "s"}, {"skarnel", "game", "l"},
    {"skarnel", "desk", "m"}, {"skarnel", "soon", "m"}, {"skarnel", "pause", "m"},
    {"sobre", "game", "m"},   {"sobre", "game", "s"},   {"sobre", "game", "l"},
    {"sobre", "desk", "m"},   {"sobre", "soon", "m"},   {"sobre", "pause", "m"},
};

constexpr const char* kDemoLogin = "biscottelune";

// The value is clamped before the cast and then truncated. For example, 300 gives 255, -5 gives 0,
// and 12.7 gives 12.
uint8_t channel(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

// Writes one opaque pixel in B, G, R, A byte order, the layout the canvas frames use.
void put_bgra(uint8_t* p, float r, float g, float b) {
    p[0] = channel(b);
    p[1] = channel(g);
    p[2] = channel(r);
    p[3] = 255;
}

std::chrono::nanoseconds steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

int64_t unix_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

// "{system message} ({errno})".
std::string io_error_text(const platform::PlatformError& e) {
    // The error code is read as an operating-system error number.
    const int code = static_cast<int>(e.code);
    return std::system_category().message(code) + " (" + std::to_string(code) + ")";
}

// Puts the user's Scene and scene.json back as they were when it was made,
// however the test ends.
class SceneKeeper {
public:
    SceneKeeper() : scene_(get_scene()), file_(data_dir() / "scene.json") {
        std::error_code ec;
        // The file counts as absent only when the check succeeds and reports that it does not
        // exist. If the check itself fails, the destructor will not delete anything.
        absent_ = !fs::exists(file_, ec) && !ec;
        bytes_ = platform::read_whole_file(file_);
    }
    // The in-memory Scene is always restored. The file is rewritten through a ".tmp" path when its
    // old bytes were read, and removed when it did not exist before. A file that existed but could
    // not be read is left as it is.
    ~SceneKeeper() {
        set_scene(scene_);
        std::error_code ec;
        if (bytes_) {
            (void)platform::replace_file(file_, file_.string() + ".tmp", *bytes_);
        } else if (absent_) {
            fs::remove(file_, ec);
        }
    }
    SceneKeeper(const SceneKeeper&) = delete;
    SceneKeeper& operator=(const SceneKeeper&) = delete;

private:
    Scene scene_;
    fs::path file_;
    std::optional<std::string> bytes_;  // the file as it was, when it could be read
    bool absent_ = false;               // there was no file
};

// The whole run; the failure's text, or nothing once every image is written.
std::optional<std::string> run_scene_test(const fs::path& picture, const fs::path& folder, const PngFileWriter& write_png) {
    // The renderer runs on the process's real sources, which is why the demo data below goes into
    // the process's stores.
    auto renderer = std::make_unique<SceneRenderer>(process_scene_sources());
    if (!renderer->canvas) return renderer->canvas_error->text();

    std::vector<uint8_t> frame;
    std::error_code ec;
    if (fs::is_regular_file(picture, ec)) {
        // The picture file stretched to the frame's size.
        auto loaded = platform::decode_image_scaled(picture, kSceneTestWidth, kSceneTestHeight);
        if (!loaded) return loaded.error().text();
        frame = std::move(loaded.value());
    } else {
        frame = synthetic_landscape();
    }
    // Rows are tightly packed: the stride is width × 4.
    const platform::BgraView source{frame.data(), kSceneTestWidth * 4, kSceneTestWidth, kSceneTestHeight};

    // The webcam image is built once into an opaque bitmap and shared by every render.
    std::vector<uint8_t> cam = synthetic_webcam();
    auto bitmap = platform::make_opaque_image(kSceneTestCamWidth, kSceneTestCamHeight);
    if (!bitmap) return bitmap.error().text();
    bitmap.value()->write_rows(cam.data(), std::size_t{kSceneTestCamWidth} * 4);

    // With the restart an hour ahead no webcam opens: the box shows the test's picture.
    renderer->webcam_restart_at = renderer->src.now() + std::chrono::hours(1);

    chat_assign_channel_plain(kDemoLogin);
    for (ChatMessage& m : demo_chat_messages(steady_now())) chat_push(std::move(m));
    set_channel_info({"BiscotteLune",
                      {{"Auj. 21:00", "Skarnel"}, {"Demain 20:30", "ARC Raiders"}, {"Sam 15:00", "War Thunder"}}});
    push_alert("NOUVEAU FOLLOWER", "zig_lumo");
    (void)current_alert();  // the alert starts showing now
    push_feed("Caporal_Bix", "M4A1");
    push_feed("Lynx-77", "Grenade");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    for (const SceneTestRender& render : kRenders) {
        set_scene(scene_test_scene(render, unix_now()));
        // The bitmap is set again before each render because the "soon" and "pause" scenes do not
        // want the webcam, so update_webcam clears it.
        renderer->webcam_bitmap = bitmap.value();
        renderer->webcam_width = kSceneTestCamWidth;
        renderer->webcam_height = kSceneTestCamHeight;
        // Only the scene's widgets are drawn here, because the user's image layers are left out.
        auto composed = renderer->compose_frame(source, false);
        if (!composed) return composed.error().text();
        const platform::BgraView& out = composed.value();
        // The BGRA output is converted to packed RGB, following the output's stride and dropping
        // alpha.
        std::vector<uint8_t> rows(std::size_t{kSceneTestWidth} * 3 * kSceneTestHeight);
        uint8_t* dst = rows.data();
        for (uint32_t y = 0; y < kSceneTestHeight; ++y) {
            const uint8_t* p = out.pixels + static_cast<std::size_t>(y) * out.stride;
            for (uint32_t x = 0; x < kSceneTestWidth; ++x, p += 4) {
                *dst++ = p[2];
                *dst++ = p[1];
                *dst++ = p[0];
            }
        }
        // The first write failure ends the run, so later images are not written.
        if (auto written = write_png(folder / render.file_name(), kSceneTestWidth, kSceneTestHeight, rows);
            !written.ok())
            return io_error_text(written.error());
    }
    return std::nullopt;
}

}  // namespace

// For example, {"sobre", "desk", "m"} gives "scene-sobre-desk-m.png".
std::string SceneTestRender::file_name() const {
    return std::string("scene-") + theme + "-" + kind + "-" + size + ".png";
}

std::span<const SceneTestRender> scene_test_renders() { return kRenders; }

// Rows above 55% of 1080 form a vertical sky gradient, starting at (70, 110, 170) at the top. Rows
// below get a darkening ground colour plus per-pixel noise from 0 to 22, taken from a hash of x
// and y.
std::vector<uint8_t> synthetic_landscape() {
    std::vector<uint8_t> frame(std::size_t{kSceneTestWidth} * kSceneTestHeight * 4);
    for (uint32_t y = 0; y < kSceneTestHeight; ++y) {
        const float t = static_cast<float>(y) / 1080.0f;
        uint8_t* row = frame.data() + std::size_t{y} * kSceneTestWidth * 4;
        if (t < 0.55f) {
            const float k = t / 0.55f;
            for (uint32_t x = 0; x < kSceneTestWidth; ++x) put_bgra(row + x * 4, 70 + 170 * k, 110 + 70 * k, 170 - 60 * k);
        } else {
            const float p = (t - 0.55f) / 0.45f;
            for (uint32_t x = 0; x < kSceneTestWidth; ++x) {
                const uint32_t hash = (x * 2654435761u) ^ (y * 40503u);
                const float n = static_cast<float>(hash % 23);
                put_bgra(row + x * 4, 120 - 50 * p + n, 95 - 40 * p + n, 60 - 25 * p + n);
            }
        }
    }
    return frame;
}

// Two ellipses are filled with a light colour on a gradient background. The second ellipse is
// centred below the image (v = 1.05), so only its top part shows.
std::vector<uint8_t> synthetic_webcam() {
    std::vector<uint8_t> pixels(std::size_t{kSceneTestCamWidth} * kSceneTestCamHeight * 4);
    for (uint32_t y = 0; y < kSceneTestCamHeight; ++y) {
        const float v = static_cast<float>(y) / 360.0f;
        for (uint32_t x = 0; x < kSceneTestCamWidth; ++x) {
            const float u = static_cast<float>(x) / 640.0f;
            const float hu = (u - 0.5f) / 0.11f, hv = (v - 0.42f) / 0.2f;
            const float bu = (u - 0.5f) / 0.3f, bv = (v - 1.05f) / 0.36f;
            uint8_t* p = pixels.data() + (std::size_t{y} * kSceneTestCamWidth + x) * 4;
            if (hu * hu + hv * hv < 1.0f || bu * bu + bv * bv < 1.0f)
                put_bgra(p, 175, 160, 150);
            else
                put_bgra(p, 30, 45 + 30 * u, 70 + 60 * v);
        }
    }
    return pixels;
}

// Every message gets the same received time, so they all count as equally recent.
std::vector<ChatMessage> demo_chat_messages(std::chrono::nanoseconds now) {
    const struct {
        const char* nick;
        const char* tag;
        const char* text;
        ChatSource source;
    } lines[] = {
        {"zig_lumo", "#1E90FF", "GG la rafale, propre !", ChatSource::Own},
        {"Caporal_Bix", "#FF4500", "tu joues à quelle sensibilité ?", ChatSource::Tarvo},
        {"PapyPixel", nullptr, "coucou tout le monde 👋", ChatSource::YouTube},
        {"Lynx77", "#9ACD32", "@biscottelune le flanc gauche est libre, fonce", ChatSource::Own},
        {"Gribou", "#DAA520", "c'est quoi le prochain stream ?", ChatSource::Instagram},
        {"oO_Lila_Oo", "#FF69B4", "trop bien la nouvelle scène, ça claque", ChatSource::Own},
    };
    std::vector<ChatMessage> out;
    for (const auto& l : lines) {
        ChatMessage m;
        m.name = l.nick;
        m.login = l.nick;
        std::transform(m.login.begin(), m.login.end(), m.login.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
        m.text = l.text;
        m.received = now;
        // A line without a tag passes nullopt, which leaves the colour to chat_name_color's
        // handling of the nick.
        m.color = chat_name_color(l.tag ? std::optional<std::string>(l.tag) : std::nullopt, l.nick);
        // A message is a mention when its text contains "@" plus the demo login. In this set, one
        // line matches.
        m.mention = m.text.find(std::string("@") + kDemoLogin) != std::string::npos;
        m.source = l.source;
        out.push_back(std::move(m));
    }
    return out;
}

Scene scene_test_scene(const SceneTestRender& render, int64_t unix_now) {
    Scene s = scene_default();
    s.scene = render.kind;
    s.theme = render.theme;
    s.size = render.size;
    s.cam_on = true;
    s.cam = "test";
    s.chat = true;
    s.alerts = true;
    s.feed = true;
    // The countdown ends 462 seconds after the given time, which is clamped at 0. For example,
    // 1000 gives 1462.
    s.soon_until = std::max<int64_t>(unix_now, 0) + 462;
    return s;
}

void scene_selftest(const fs::path& picture, const fs::path& folder, const PngFileWriter& write_png) {
    std::optional<std::string> failure;
    {
        // The keeper is scoped to this block, so the Scene and the file are restored before the
        // report is written.
        SceneKeeper keep;
        failure = run_scene_test(picture, folder, write_png);
    }
    const std::string report = failure ? "échec : " + *failure : "ok";
    std::ofstream out(folder / "scenetest.txt", std::ios::binary | std::ios::trunc);
    // The report is written whether the run failed or not. If the report file cannot be opened,
    // nothing is written.
    if (out) out << report;
}

}  // namespace tarvo
