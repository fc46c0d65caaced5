// The renderer's state and the drawing steps shared by the scene's widgets
// (inside the studio folder only).
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "studio/scene_renderer.h"
#include "studio/theme.h"

namespace tarvo {

struct GObjectUnref {
    void operator()(void* p) const { g_object_unref(p); }
};
struct SurfaceDestroy {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct PatternDestroy {
    void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};
struct CairoDestroy {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct FontDescriptionFree {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};

using LayoutPtr = std::unique_ptr<PangoLayout, GObjectUnref>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
using PatternPtr = std::unique_ptr<cairo_pattern_t, PatternDestroy>;

using DrawResult = platform::Result<bool>;  // true, or the error that stopped the drawing
using platform::PlatformError;

// The error of a Cairo status.
PlatformError cairo_error(cairo_status_t status);

struct Rect {
    float left, top, right, bottom;
};

struct LayerBitmap {
    std::string file;
    float x, y, w, opacity;
    bool on;
    std::shared_ptr<cairo_surface_t> bitmap;  // premultiplied ARGB32
    float pixel_width, pixel_height;
};

struct FormatKey {
    std::string family;
    uint32_t weight, stretch, size4;
    bool operator<(const FormatKey& o) const {
        return std::tie(family, weight, stretch, size4) < std::tie(o.family, o.weight, o.stretch, o.size4);
    }
};

struct LayoutKey {
    std::string text;
    uint32_t size4, max_width;
    FontKind kind;
    bool sober, wrapped;
    bool operator==(const LayoutKey&) const = default;
};

struct LayoutKeyHash {
    std::size_t operator()(const LayoutKey& k) const {
        std::size_t h = std::hash<std::string>()(k.text);
        h ^= (static_cast<std::size_t>(k.size4) << 1) ^ (static_cast<std::size_t>(k.max_width) << 20) ^
             (static_cast<std::size_t>(k.kind) << 40) ^ (static_cast<std::size_t>(k.sober) << 44) ^
             (static_cast<std::size_t>(k.wrapped) << 45);
        return h;
    }
};

struct CachedLayout {
    LayoutPtr layout;
    float width, height;
    uint64_t last_frame;
};

struct MessageLayoutKey {
    uint64_t id;
    uint32_t max_width, size4;
    bool sober;
    bool operator<(const MessageLayoutKey& o) const {
        return std::tie(id, max_width, size4, sober) < std::tie(o.id, o.max_width, o.size4, o.sober);
    }
};

struct MessageLayout {
    LayoutPtr layout;
    float height;
};

// A float made u32 by truncation toward zero with saturation (NaN and
// negatives give 0).
uint32_t key_u32(float v);

class SceneRenderer final : public Renderer {
public:
    explicit SceneRenderer(SceneSources sources);
    ~SceneRenderer() override;

    platform::Result<platform::BgraView> compose_frame(const platform::BgraView& source, bool draw_layers) override;
    void reset_renderer() override;

    // Text.
    PangoFontDescription* text_format(const Theme& theme, FontKind kind, float size);
    // The one-line layout of a text cut with "…" at max_width, cached for
    // this frame and the next ones that draw it.
    CachedLayout* text_layout(const Theme& theme, FontKind kind, float size, const std::string& text, float max_width);
    // Draws it with its left edge at x − anchor × width; the drawn width.
    float draw_text(const Theme& theme, FontKind kind, float size, const std::string& text, float x, float y,
                    float max_width, float anchor, Rgb colour, float alpha = 1.0f);
    void draw_panel(const Theme& theme, Rect rect, float scale, float alpha);
    void fill(Rect rect, Rgb colour, float alpha = 1.0f);
    void fill_rounded(Rect rect, float radius, Rgb colour, float alpha = 1.0f);
    void show_layout(PangoLayout* layout, float x, float y);

    // Widgets.
    DrawResult draw_scene(const Theme& theme, uint32_t width, uint32_t height, float u, float s);
    platform::Result<std::pair<bool, float>> draw_webcam_box(const Theme& theme, Rect rect, float s);
    DrawResult draw_alert_card(const Theme& theme, float frame_width, float u, float s);
    DrawResult draw_kill_feed(const Theme& theme, float frame_width, float m, float s);
    DrawResult draw_card(const Theme& theme, float width, float height, float u);
    platform::Result<float> draw_chat_panel(const Theme& theme, float x, float bottom, float width, float height,
                                                 float size, std::size_t lines, bool hide_old, bool header, float scale);

    DrawResult status();

    SceneSources src;
    std::unique_ptr<PangoFontMap, GObjectUnref> font_map;
    std::unique_ptr<PangoContext, GObjectUnref> pango;

    std::vector<LayerBitmap> layer_bitmaps;
    uint64_t layers_counter = 0;
    std::optional<WebcamShare> webcam;
    std::chrono::nanoseconds webcam_restart_at{0};
    SurfacePtr webcam_bitmap;
    uint32_t webcam_width = 0, webcam_height = 0;
    uint64_t webcam_frame_number = 0;

    std::map<FormatKey, std::unique_ptr<PangoFontDescription, FontDescriptionFree>> formats;
    std::map<MessageLayoutKey, MessageLayout> message_layouts;
    std::unordered_map<LayoutKey, CachedLayout, LayoutKeyHash> layouts;

    SurfacePtr target;
    std::unique_ptr<cairo_t, CairoDestroy> cr;
    uint32_t target_width = 0, target_height = 0;
    uint64_t frame_counter = 0;

    PatternPtr stripe;
    uint32_t card_gradient_height = 0;
    bool card_gradient_sober = false;
    PatternPtr card_gradient;

    Scene scene;  // this frame's copy

private:
    void rebuild_layers();
    void update_webcam();
    std::shared_ptr<cairo_surface_t> load_layer_image(const std::string& file, float& w, float& h);
};

void rounded_rect_path(cairo_t* cr, Rect r, float radius);

// Upper-cased with the full Unicode case mapping.
std::string upper_text(const std::string& text);

// Decodes an image file (PNG, JPEG, WebP, GIF's first frame) into a
// premultiplied ARGB32 surface; the decoder's message on failure.
platform::Result<std::shared_ptr<cairo_surface_t>> decode_image_file(const std::filesystem::path& path);

}  // namespace tarvo
