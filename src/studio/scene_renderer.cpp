/*
 * Draws a scene over each captured frame. compose_frame refreshes the image layers when the layer
 * store's counter changes, reads the current Scene, keeps a webcam session and its bitmap in step
 * with it, has draw_scene paint the widgets, then paints the enabled layers before ending the
 * canvas frame. All outside data comes through SceneSources callbacks. Text layouts are cached
 * across frames, stamped with the frame counter, and dropped at the end of any frame that did not
 * use them. create_scene_renderer hands back the canvas error instead of a renderer that has no
 * canvas.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.h"
#include "studio/overlays.h"
#include "studio/scene_draw.h"
#include "studio/webcam.h"

namespace tarvo {

namespace {

std::chrono::nanoseconds steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

platform::CanvasColour colour_of(Rgb c, float alpha) { return {c.r, c.g, c.b, alpha}; }

}  // namespace

void no_webcam(WebcamShare) {}

// Turns a float into a cache-key integer by truncation. NaN and anything not above zero give 0
// (for example, -1 gives 0), and values at or past the top of uint32_t saturate to its maximum, so
// the cast never sees an out-of-range value.
uint32_t key_u32(float v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

SceneSources process_scene_sources() {
    SceneSources s;
    s.scene = get_scene;
    s.layers = get_layers;
    s.overlays = overlays_dir;
    // The alert and the feed are wrapped in lambdas, while the other sources are passed as plain
    // functions.
    s.alert = [] { return current_alert(); };
    s.feed = [] { return feed_snapshot(); };
    s.channel = get_channel_info;
    s.chat = chat_recent;
    s.now = steady_now;
    s.unix_now = [] {
        const auto t = std::chrono::system_clock::now().time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t).count();
        // A clock reading before the epoch is clamped to 0, so callers only ever see non-negative
        // seconds.
        return static_cast<int64_t>(secs < 0 ? 0 : secs);
    };
    s.start_webcam = start_webcam_thread;
    s.log = [](std::string_view line) { write_log(line); };
    return s;
}

platform::Result<std::unique_ptr<Renderer>> create_scene_renderer(SceneSources sources) {
    auto renderer = std::make_unique<SceneRenderer>(std::move(sources));
    // The constructor leaves canvas empty only when creation failed, and it stores the reason in
    // canvas_error, so this dereference has a value to read.
    if (!renderer->canvas) return *renderer->canvas_error;
    return std::unique_ptr<Renderer>(std::move(renderer));
}

RendererFactory scene_renderer_factory() {
    return [] { return create_scene_renderer(process_scene_sources()); };
}

SceneRenderer::SceneRenderer(SceneSources sources) : src(std::move(sources)) {
    if (auto made = platform::create_canvas()) {
        canvas = std::move(made.value());
    } else {
        canvas_error = made.error();
    }
    // Starting at the current time lets the first wanted webcam open on the first frame, because
    // update_webcam requires now >= webcam_restart_at.
    webcam_restart_at = src.now ? src.now() : steady_now();
}

SceneRenderer::~SceneRenderer() { stop_webcam_session(webcam); }

void SceneRenderer::reset_renderer() {
    stop_webcam_session(webcam);
    webcam_bitmap.reset();
    webcam_width = webcam_height = 0;
}

DrawResult SceneRenderer::status() { return canvas->status(); }

// --- layers ---------------------------------------------------------------------

void SceneRenderer::rebuild_layers() {
    // The counter changes whenever the store's layers change, so equal counters mean the bitmaps
    // built last time still match and nothing is decoded again.
    auto [counter, layers] = src.layers();
    if (counter == layers_counter) return;
    layers_counter = counter;
    std::vector<LayerBitmap> old = std::move(layer_bitmaps);
    layer_bitmaps.clear();
    for (const Layer& l : layers) {
        if (!l.on) continue;
        // An already decoded bitmap is reused when its file name matches, which saves decoding
        // again when only position, size or opacity changed. An entry whose bitmap is empty is
        // never taken.
        auto reuse = std::find_if(old.begin(), old.end(), [&](const LayerBitmap& b) { return b.bitmap && b.file == l.file; });
        if (reuse != old.end()) {
            layer_bitmaps.push_back({l.file, l.x, l.y, l.w, l.opacity, l.on, std::move(reuse->bitmap), reuse->pixel_width,
                                     reuse->pixel_height});
            continue;
        }
        // The store keeps names safe; a name that is not is never opened.
        if (!safe_layer_name(l.file)) continue;
        auto decoded = platform::decode_image_file(src.overlays() / l.file);
        if (!decoded) {
            if (src.log) src.log("Studio : image " + l.file + " illisible (" + decoded.error().text() + ")");
            continue;
        }
        // Each pixel size is held at 1 or more, so the aspect-ratio division in compose_frame
        // never divides by zero.
        const float pw = std::max(1u, decoded.value()->width());
        const float ph = std::max(1u, decoded.value()->height());
        layer_bitmaps.push_back({l.file, l.x, l.y, l.w, l.opacity, l.on, std::move(decoded.value()), pw, ph});
    }
}

// --- webcam ---------------------------------------------------------------------

void SceneRenderer::update_webcam() {
    // The camera is shown only when it is switched on, has a link, and the scene is neither "soon"
    // nor "pause". Any other case tears the session down and frees the bitmap.
    const bool wanted = scene.cam_on && !scene.cam.empty() && scene.scene != "soon" && scene.scene != "pause";
    const auto now = src.now();
    if (!wanted) {
        reset_renderer();
        return;
    }
    if (webcam && (webcam->link != scene.cam || webcam->ended->load())) {
        // After a session ends by itself, the next start waits 5 seconds. A changed link resets
        // the session without moving the restart time, so it can reopen in this same call.
        if (webcam->ended->load()) webcam_restart_at = now + std::chrono::seconds(5);
        reset_renderer();
    }
    if (!webcam && now >= webcam_restart_at) {
        WebcamShare share;
        share.link = scene.cam;
        webcam = share;
        webcam_frame_number = 0;
        if (src.start_webcam) src.start_webcam(std::move(share));
    }
    if (!webcam) return;
    // The webcam thread writes the slot under this mutex, so the frame is read and copied while
    // the lock is held.
    std::lock_guard lock(webcam->slot->mutex);
    const auto& frame = webcam->slot->frame;
    if (!frame || frame->frame_number == webcam_frame_number) return;
    // A frame is skipped when its buffer is shorter than width × height × 4 bytes. For example,
    // 640×360 needs 921,600 bytes.
    if (frame->width == 0 || frame->height == 0 ||
        frame->pixels.size() < static_cast<std::size_t>(frame->width) * frame->height * 4)
        return;
    // The bitmap is rebuilt only when the frame size changes. Otherwise each new frame overwrites
    // its rows in place.
    if (!webcam_bitmap || webcam_width != frame->width || webcam_height != frame->height) {
        auto image = platform::make_opaque_image(frame->width, frame->height);
        if (!image) return;
        webcam_bitmap = std::move(image.value());
        webcam_width = frame->width;
        webcam_height = frame->height;
    }
    webcam_bitmap->write_rows(frame->pixels.data(), static_cast<std::size_t>(frame->width) * 4);
    webcam_frame_number = frame->frame_number;
}

// --- the frame ------------------------------------------------------------------

platform::Result<platform::BgraView> SceneRenderer::compose_frame(const platform::BgraView& source,
                                                                       bool draw_layers) {
    rebuild_layers();
    scene = src.scene();
    // The counter is bumped before any drawing, so the layouts used by this frame carry its number
    // when the cache is pruned below.
    ++frame_counter;
    update_webcam();

    const uint32_t width = source.width, height = source.height;
    if (auto begun = canvas->begin_frame(source); !begun) return begun.error();

    const Theme& theme = scene.theme == "sobre" ? kSoberTheme : kGameTheme;
    // Sizes scale with the frame height against a 1080-pixel reference. For example, a 720-pixel
    // frame gives u ≈ 0.667, and size "l" then gives s ≈ 0.833.
    const float u = static_cast<float>(height) / 1080.0f;
    const float factor = scene.size == "s" ? 0.8f : scene.size == "l" ? 1.25f : 1.0f;
    const float s = u * factor;

    std::optional<PlatformError> widget_error;
    // A widget failure is held back rather than returned, so the layers are still drawn and the
    // canvas frame is still ended before the error is reported.
    if (auto drawn = draw_scene(theme, width, height, u, s); !drawn) widget_error = drawn.error();

    if (draw_layers) {
        for (const LayerBitmap& b : layer_bitmaps) {
            // Layer position and width are fractions of the frame, and the height follows the
            // image's aspect ratio. For example, w = 0.25 on a 1920-wide frame gives 480, and an
            // 800×400 image then gets 240.
            const double dw = static_cast<double>(b.w) * width;
            const double dh = dw * b.pixel_height / b.pixel_width;
            if (!(dw > 0) || !(dh > 0)) continue;
            canvas->draw_image(*b.bitmap, static_cast<double>(b.x) * width, static_cast<double>(b.y) * height, dw, dh,
                               b.opacity);
        }
    }

    auto frame = canvas->end_frame();
    if (!frame) return frame.error();
    // Pruning happens only after a successful end_frame. Any layout not looked up during this
    // frame is dropped.
    std::erase_if(layouts, [&](const auto& entry) { return entry.second.last_frame != frame_counter; });
    if (widget_error) return *widget_error;
    return frame.value();
}

// --- text -----------------------------------------------------------------------

platform::TextFont SceneRenderer::text_font(const Theme& theme, FontKind kind, float size) {
    const char* family = kind == FontKind::Body ? theme.body_family : theme.title_family;
    // Body text takes all of its settings from the theme. Titles use the theme's title family and
    // stretch with a fixed weight, 700 when bold and 400 otherwise.
    const uint32_t weight = kind == FontKind::Body ? theme.body_weight : kind == FontKind::TitleBold ? 700 : 400;
    const uint32_t stretch = kind == FontKind::Body ? theme.body_stretch : theme.title_stretch;
    return {family, weight, stretch, size};
}

CachedLayout* SceneRenderer::text_layout(const Theme& theme, FontKind kind, float size, const std::string& text,
                                         float max_width) {
    // The key holds size × 4 truncated, which quarter-rounds the size (13.3 becomes 53), and the
    // maximum width truncated to a whole number.
    LayoutKey key{text, key_u32(size * 4), key_u32(max_width), kind, theme.sober, false};
    if (auto it = layouts.find(key); it != layouts.end()) {
        // A cache hit refreshes the entry's frame stamp, so compose_frame keeps it.
        it->second.last_frame = frame_counter;
        return &it->second;
    }
    platform::TextBlock block;
    block.text = text;
    block.font = text_font(theme, kind, size);
    block.width = max_width;
    LayoutPtr layout = canvas->layout_text(block);
    const float w = layout->width();
    const float h = layout->height();
    // The stored width is never more than max_width, and falls back to max_width when the measured
    // width is NaN.
    CachedLayout entry{std::move(layout), std::isnan(w) ? max_width : std::min(max_width, w), h, frame_counter};
    return &(layouts[std::move(key)] = std::move(entry));
}

void SceneRenderer::show_layout(const platform::TextLayout& layout, float x, float y, Rgb colour, float alpha) {
    canvas->draw_text(layout, x, y, colour_of(colour, alpha));
}

float SceneRenderer::draw_text(const Theme& theme, FontKind kind, float size, const std::string& text, float x,
                               float y, float max_width, float anchor, Rgb colour, float alpha) {
    CachedLayout* l = text_layout(theme, kind, size, text, max_width);
    // The anchor shifts the text left by that fraction of its width: 0 is left-aligned and 1 is
    // right-aligned. For example, x = 960, width 200 and anchor 0.5 draws at 860.
    show_layout(*l->layout, x - anchor * l->width, y, colour, alpha);
    return l->width;
}

// --- fills and panels -----------------------------------------------------------

void SceneRenderer::fill(Rect rect, Rgb c, float alpha) { canvas->fill(rect, colour_of(c, alpha)); }

void SceneRenderer::fill_rounded(Rect rect, float radius, Rgb c, float alpha) {
    canvas->fill_rounded(rect, radius, colour_of(c, alpha));
}

void SceneRenderer::draw_panel(const Theme& theme, Rect rect, float scale, float alpha) {
    const float r = theme.radius * scale;
    // The border is a rounded rect one unit larger on each side, with a radius one unit larger,
    // drawn under the panel. The game look draws it at half alpha.
    fill_rounded({rect.left - 1, rect.top - 1, rect.right + 1, rect.bottom + 1}, r + 1, theme.border,
                 theme.border_alpha * alpha * (theme.game_look ? 0.5f : 1.0f));
    fill_rounded(rect, r, {theme.panel.r, theme.panel.g, theme.panel.b}, theme.panel.a * alpha);
    // The game look adds an accent bar on the left edge, at least 2 units wide. For example, a
    // scale of 0.4 gives max(1.6, 2) = 2.
    if (theme.game_look) fill({rect.left, rect.top, rect.left + std::max(4 * scale, 2.0f), rect.bottom}, theme.accent, alpha);
}

}  // namespace tarvo
