#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "platform/font_family.h"
#include "studio/overlays.h"
#include "studio/scene_draw.h"
#include "studio/webcam.h"

namespace tarvo {

namespace {

std::chrono::nanoseconds steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

constexpr std::size_t kMaxFormats = 96;
constexpr float kPi = 3.14159265358979f;

}  // namespace

void no_webcam(WebcamShare) {}

PlatformError cairo_error(cairo_status_t status) {
    return PlatformError{static_cast<uint32_t>(status), cairo_status_to_string(status)};
}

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
    s.alert = [] { return current_alert(); };
    s.feed = [] { return feed_snapshot(); };
    s.channel = get_channel_info;
    s.chat = chat_recent;
    s.now = steady_now;
    s.unix_now = [] {
        const auto t = std::chrono::system_clock::now().time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t).count();
        return static_cast<int64_t>(secs < 0 ? 0 : secs);
    };
    s.start_webcam = start_webcam_thread;
    s.log = [](std::string_view line) { write_log(line); };
    return s;
}

platform::Result<std::unique_ptr<Renderer>> create_scene_renderer(SceneSources sources) {
    auto renderer = std::make_unique<SceneRenderer>(std::move(sources));
    if (!renderer->font_map || !renderer->pango) return PlatformError{0, "Pango indisponible"};
    return std::unique_ptr<Renderer>(std::move(renderer));
}

RendererFactory scene_renderer_factory() {
    return [] { return create_scene_renderer(process_scene_sources()); };
}

SceneRenderer::SceneRenderer(SceneSources sources) : src(std::move(sources)) {
    font_map.reset(pango_cairo_font_map_new());
    if (font_map) pango.reset(pango_font_map_create_context(font_map.get()));
    if (pango) {
        pango_context_set_language(pango.get(), pango_language_from_string("fr-fr"));
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(pango.get(), options);
        cairo_font_options_destroy(options);
        pango_cairo_context_set_resolution(pango.get(), 96.0);
    }
    webcam_restart_at = src.now ? src.now() : steady_now();
}

SceneRenderer::~SceneRenderer() { stop_webcam_session(webcam); }

void SceneRenderer::reset_renderer() {
    stop_webcam_session(webcam);
    webcam_bitmap.reset();
    webcam_width = webcam_height = 0;
}

DrawResult SceneRenderer::status() {
    const cairo_status_t st = cairo_status(cr.get());
    if (st != CAIRO_STATUS_SUCCESS) return cairo_error(st);
    return true;
}

// --- layers ---------------------------------------------------------------------

platform::Result<std::shared_ptr<cairo_surface_t>> decode_image_file(const std::filesystem::path& path) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!pixbuf) {
        PlatformError e{error ? static_cast<uint32_t>(error->code) : 0, error ? error->message : "image illisible"};
        if (error) g_error_free(error);
        return e;
    }
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const int in_stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* in = gdk_pixbuf_read_pixels(pixbuf);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(w, 1), std::max(h, 1));
    const cairo_status_t st = cairo_surface_status(surface);
    if (st != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        g_object_unref(pixbuf);
        return cairo_error(st);
    }
    cairo_surface_flush(surface);
    unsigned char* out = cairo_image_surface_get_data(surface);
    const int out_stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < h; ++y) {
        const guchar* row = in + static_cast<std::ptrdiff_t>(y) * in_stride;
        auto* dst = reinterpret_cast<uint32_t*>(out + static_cast<std::ptrdiff_t>(y) * out_stride);
        for (int x = 0; x < w; ++x) {
            const guchar* p = row + x * channels;
            const uint32_t a = alpha ? p[3] : 255;
            const uint32_t r = (p[0] * a + 127) / 255, g = (p[1] * a + 127) / 255, b = (p[2] * a + 127) / 255;
            dst[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(surface);
    g_object_unref(pixbuf);
    return std::shared_ptr<cairo_surface_t>(surface, cairo_surface_destroy);
}

void SceneRenderer::rebuild_layers() {
    auto [counter, layers] = src.layers();
    if (counter == layers_counter) return;
    layers_counter = counter;
    std::vector<LayerBitmap> old = std::move(layer_bitmaps);
    layer_bitmaps.clear();
    for (const Layer& l : layers) {
        if (!l.on) continue;
        auto reuse = std::find_if(old.begin(), old.end(), [&](const LayerBitmap& b) { return b.bitmap && b.file == l.file; });
        if (reuse != old.end()) {
            layer_bitmaps.push_back({l.file, l.x, l.y, l.w, l.opacity, l.on, std::move(reuse->bitmap), reuse->pixel_width,
                                     reuse->pixel_height});
            continue;
        }
        // The store keeps names safe; a name that is not is never opened.
        if (!safe_layer_name(l.file)) continue;
        auto decoded = decode_image_file(src.overlays() / l.file);
        if (!decoded) {
            if (src.log) src.log("Studio : image " + l.file + " illisible (" + decoded.error().text() + ")");
            continue;
        }
        const float pw = std::max(1, cairo_image_surface_get_width(decoded->get()));
        const float ph = std::max(1, cairo_image_surface_get_height(decoded->get()));
        layer_bitmaps.push_back({l.file, l.x, l.y, l.w, l.opacity, l.on, std::move(decoded.value()), pw, ph});
    }
}

// --- webcam ---------------------------------------------------------------------

void SceneRenderer::update_webcam() {
    const bool wanted = scene.cam_on && !scene.cam.empty() && scene.scene != "soon" && scene.scene != "pause";
    const auto now = src.now();
    if (!wanted) {
        reset_renderer();
        return;
    }
    if (webcam && (webcam->link != scene.cam || webcam->ended->load())) {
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
    std::lock_guard lock(webcam->slot->mutex);
    const auto& frame = webcam->slot->frame;
    if (!frame || frame->frame_number == webcam_frame_number) return;
    if (frame->width == 0 || frame->height == 0 ||
        frame->pixels.size() < static_cast<std::size_t>(frame->width) * frame->height * 4)
        return;
    if (!webcam_bitmap || webcam_width != frame->width || webcam_height != frame->height) {
        SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(frame->width),
                                                      static_cast<int>(frame->height)));
        if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return;
        webcam_bitmap = std::move(surface);
        webcam_width = frame->width;
        webcam_height = frame->height;
    }
    cairo_surface_flush(webcam_bitmap.get());
    unsigned char* out = cairo_image_surface_get_data(webcam_bitmap.get());
    const int stride = cairo_image_surface_get_stride(webcam_bitmap.get());
    const std::size_t row = static_cast<std::size_t>(frame->width) * 4;
    for (uint32_t y = 0; y < frame->height; ++y) std::memcpy(out + static_cast<std::size_t>(y) * stride, frame->pixels.data() + y * row, row);
    cairo_surface_mark_dirty(webcam_bitmap.get());
    webcam_frame_number = frame->frame_number;
}

// --- the frame ------------------------------------------------------------------

platform::Result<platform::BgraView> SceneRenderer::compose_frame(const platform::BgraView& source,
                                                                       bool draw_layers) {
    rebuild_layers();
    scene = src.scene();
    ++frame_counter;
    update_webcam();

    const uint32_t width = source.width, height = source.height;
    if (width == 0 || height == 0 || !source.pixels || source.stride < width * 4) return cairo_error(CAIRO_STATUS_INVALID_SIZE);
    if (!target || target_width != width || target_height != height) {
        cr.reset();
        target.reset();
        SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height)));
        if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return cairo_error(cairo_surface_status(surface.get()));
        std::unique_ptr<cairo_t, CairoDestroy> context(cairo_create(surface.get()));
        if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) return cairo_error(cairo_status(context.get()));
        target = std::move(surface);
        cr = std::move(context);
        target_width = width;
        target_height = height;
    }

    // The captured picture is the background.
    cairo_surface_flush(target.get());
    unsigned char* data = cairo_image_surface_get_data(target.get());
    const int stride = cairo_image_surface_get_stride(target.get());
    for (uint32_t y = 0; y < height; ++y) {
        std::memcpy(data + static_cast<std::size_t>(y) * stride, source.pixels + static_cast<std::size_t>(y) * source.stride,
                    static_cast<std::size_t>(width) * 4);
    }
    cairo_surface_mark_dirty(target.get());
    cairo_identity_matrix(cr.get());
    cairo_reset_clip(cr.get());

    const Theme& theme = scene.theme == "sobre" ? kSoberTheme : kGameTheme;
    const float u = static_cast<float>(height) / 1080.0f;
    const float factor = scene.size == "s" ? 0.8f : scene.size == "l" ? 1.25f : 1.0f;
    const float s = u * factor;

    std::optional<PlatformError> widget_error;
    if (auto drawn = draw_scene(theme, width, height, u, s); !drawn) widget_error = drawn.error();

    if (draw_layers) {
        for (const LayerBitmap& b : layer_bitmaps) {
            const double dw = static_cast<double>(b.w) * width;
            const double dh = dw * b.pixel_height / b.pixel_width;
            if (!(dw > 0) || !(dh > 0)) continue;
            cairo_save(cr.get());
            cairo_translate(cr.get(), static_cast<double>(b.x) * width, static_cast<double>(b.y) * height);
            cairo_scale(cr.get(), dw / b.pixel_width, dh / b.pixel_height);
            cairo_set_source_surface(cr.get(), b.bitmap.get(), 0, 0);
            cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_BILINEAR);
            // Edge pixels stretch to the image's border instead of fading out.
            cairo_pattern_set_extend(cairo_get_source(cr.get()), CAIRO_EXTEND_PAD);
            cairo_rectangle(cr.get(), 0, 0, b.pixel_width, b.pixel_height);
            cairo_clip(cr.get());
            cairo_paint_with_alpha(cr.get(), b.opacity);
            cairo_restore(cr.get());
        }
    }

    cairo_surface_flush(target.get());
    if (auto st = cairo_status(cr.get()); st != CAIRO_STATUS_SUCCESS) return cairo_error(st);
    std::erase_if(layouts, [&](const auto& entry) { return entry.second.last_frame != frame_counter; });
    if (widget_error) return *widget_error;
    return platform::BgraView{data, static_cast<uint32_t>(stride), width, height};
}

// --- text -----------------------------------------------------------------------

PangoFontDescription* SceneRenderer::text_format(const Theme& theme, FontKind kind, float size) {
    const char* family = kind == FontKind::Body ? theme.body_family : theme.title_family;
    const uint32_t weight = kind == FontKind::Body ? theme.body_weight : kind == FontKind::TitleBold ? 700 : 400;
    const uint32_t stretch = kind == FontKind::Body ? theme.body_stretch : theme.title_stretch;
    FormatKey key{family, weight, stretch, key_u32(size * 4)};
    if (auto it = formats.find(key); it != formats.end()) return it->second.get();
    if (formats.size() > kMaxFormats) formats.clear();
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, platform::desktop_font_family(family).c_str());
    pango_font_description_set_weight(d, static_cast<PangoWeight>(weight));
    pango_font_description_set_stretch(d, static_cast<PangoStretch>(std::clamp<uint32_t>(stretch, 1, 9) - 1));
    pango_font_description_set_style(d, PANGO_STYLE_NORMAL);
    pango_font_description_set_absolute_size(d, std::max(size, 1.0f) * PANGO_SCALE);
    formats.emplace(std::move(key), d);
    return d;
}

CachedLayout* SceneRenderer::text_layout(const Theme& theme, FontKind kind, float size, const std::string& text,
                                         float max_width) {
    LayoutKey key{text, key_u32(size * 4), key_u32(max_width), kind, theme.sober, false};
    if (auto it = layouts.find(key); it != layouts.end()) {
        it->second.last_frame = frame_counter;
        return &it->second;
    }
    LayoutPtr layout(pango_layout_new(pango.get()));
    pango_layout_set_font_description(layout.get(), text_format(theme, kind, size));
    pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
    pango_layout_set_text(layout.get(), text.c_str(), static_cast<int>(text.size()));
    pango_layout_set_width(layout.get(), static_cast<int>(std::max(max_width, 1.0f) * PANGO_SCALE));
    pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
    PangoRectangle logical;
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    const float w = static_cast<float>(logical.x + logical.width) / PANGO_SCALE;
    const float h = static_cast<float>(logical.height) / PANGO_SCALE;
    CachedLayout entry{std::move(layout), std::isnan(w) ? max_width : std::min(max_width, w), h, frame_counter};
    return &(layouts[std::move(key)] = std::move(entry));
}

void SceneRenderer::show_layout(PangoLayout* layout, float x, float y) {
    cairo_move_to(cr.get(), x, y);
    pango_cairo_show_layout(cr.get(), layout);
    cairo_new_path(cr.get());
}

float SceneRenderer::draw_text(const Theme& theme, FontKind kind, float size, const std::string& text, float x,
                               float y, float max_width, float anchor, Rgb colour, float alpha) {
    CachedLayout* l = text_layout(theme, kind, size, text, max_width);
    cairo_set_source_rgba(cr.get(), colour.r, colour.g, colour.b, alpha);
    show_layout(l->layout.get(), x - anchor * l->width, y);
    return l->width;
}

// --- fills and panels -----------------------------------------------------------

namespace {

void rounded_path(cairo_t* cr, Rect r, float radius) {
    const double w = r.right - r.left, h = r.bottom - r.top;
    if (radius <= 0 || w <= 0 || h <= 0) {
        cairo_rectangle(cr, r.left, r.top, w, h);
        return;
    }
    const double rad = std::min<double>({radius, w / 2, h / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.right - rad, r.top + rad, rad, -kPi / 2, 0);
    cairo_arc(cr, r.right - rad, r.bottom - rad, rad, 0, kPi / 2);
    cairo_arc(cr, r.left + rad, r.bottom - rad, rad, kPi / 2, kPi);
    cairo_arc(cr, r.left + rad, r.top + rad, rad, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

}  // namespace

void SceneRenderer::fill(Rect rect, Rgb c, float alpha) {
    cairo_set_source_rgba(cr.get(), c.r, c.g, c.b, alpha);
    cairo_rectangle(cr.get(), rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    cairo_fill(cr.get());
}

void SceneRenderer::fill_rounded(Rect rect, float radius, Rgb c, float alpha) {
    cairo_set_source_rgba(cr.get(), c.r, c.g, c.b, alpha);
    rounded_path(cr.get(), rect, radius);
    cairo_fill(cr.get());
}

void SceneRenderer::draw_panel(const Theme& theme, Rect rect, float scale, float alpha) {
    const float r = theme.radius * scale;
    fill_rounded({rect.left - 1, rect.top - 1, rect.right + 1, rect.bottom + 1}, r + 1, theme.border,
                 theme.border_alpha * alpha * (theme.game_look ? 0.5f : 1.0f));
    fill_rounded(rect, r, {theme.panel.r, theme.panel.g, theme.panel.b}, theme.panel.a * alpha);
    if (theme.game_look) fill({rect.left, rect.top, rect.left + std::max(4 * scale, 2.0f), rect.bottom}, theme.accent, alpha);
}

// Exposed for the widgets' rounded fills with a pattern.
void rounded_rect_path(cairo_t* cr, Rect r, float radius) { rounded_path(cr, r, radius); }

}  // namespace tarvo
