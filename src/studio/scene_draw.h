// The renderer's state and the drawing steps shared by the scene's widgets
// (inside the studio folder only).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/canvas.h"
#include "studio/scene_renderer.h"
#include "studio/theme.h"

namespace tarvo {

using LayoutPtr = std::unique_ptr<platform::TextLayout>;

using DrawResult = platform::Result<bool>;  // true, or the error that stopped the drawing
using platform::PlatformError;

using Rect = platform::CanvasRect;

struct LayerBitmap {
    std::string file;
    float x, y, w, opacity;
    bool on;
    platform::CanvasImagePtr bitmap;
    float pixel_width, pixel_height;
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
    static platform::TextFont text_font(const Theme& theme, FontKind kind, float size);
    // The one-line layout of a text cut with "…" at max_width, cached for
    // this frame and the next ones that draw it.
    CachedLayout* text_layout(const Theme& theme, FontKind kind, float size, const std::string& text, float max_width);
    // Draws it with its left edge at x − anchor × width; the drawn width.
    float draw_text(const Theme& theme, FontKind kind, float size, const std::string& text, float x, float y,
                    float max_width, float anchor, Rgb colour, float alpha = 1.0f);
    void draw_panel(const Theme& theme, Rect rect, float scale, float alpha);
    void fill(Rect rect, Rgb colour, float alpha = 1.0f);
    void fill_rounded(Rect rect, float radius, Rgb colour, float alpha = 1.0f);
    void show_layout(const platform::TextLayout& layout, float x, float y, Rgb colour, float alpha = 1.0f);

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
    std::unique_ptr<platform::Canvas> canvas;  // null when the text machinery could not start
    std::optional<PlatformError> canvas_error;

    std::vector<LayerBitmap> layer_bitmaps;
    uint64_t layers_counter = 0;
    std::optional<WebcamShare> webcam;
    std::chrono::nanoseconds webcam_restart_at{0};
    platform::CanvasImagePtr webcam_bitmap;
    uint32_t webcam_width = 0, webcam_height = 0;
    uint64_t webcam_frame_number = 0;

    std::map<MessageLayoutKey, MessageLayout> message_layouts;
    std::unordered_map<LayoutKey, CachedLayout, LayoutKeyHash> layouts;

    uint64_t frame_counter = 0;

    platform::CanvasImagePtr stripe;  // the hazard stripes' tile

    Scene scene;  // this frame's copy

private:
    void rebuild_layers();
    void update_webcam();
};

// Upper-cased with the full Unicode case mapping.
std::string upper_text(const std::string& text);

}  // namespace tarvo
