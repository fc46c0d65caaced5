// The canvas on a Cairo RGB24 image surface, text through Pango's Cairo font
// map (grey antialiasing, no hinting, 96 dpi, French), images decoded by
// gdk-pixbuf into premultiplied ARGB32 surfaces.
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>

#include "platform/canvas.h"
#include "platform/font_family.h"

namespace tarvo::platform {

namespace {

// Bound on cached font descriptions: on a miss with more than 96 cached, the cache is emptied, so
// it never holds more than 97.
constexpr std::size_t kMaxFonts = 96;
// Used in float for the corner arcs, in radians.
constexpr float kPi = 3.14159265358979f;

// Cairo's status number becomes the code, its text the message.
PlatformError cairo_error(cairo_status_t status) {
    return PlatformError{static_cast<uint32_t>(status), cairo_status_to_string(status)};
}

// Takes the GError and frees it once the error value is built. A null error gives code 0 and the
// fallback message.
PlatformError gerror_taken(GError* error, const char* fallback) {
    PlatformError e{error ? static_cast<uint32_t>(error->code) : 0, error ? error->message : fallback};
    if (error) g_error_free(error);
    return e;
}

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

using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
using PatternPtr = std::unique_ptr<cairo_pattern_t, PatternDestroy>;
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;

// A float made u32 by truncation toward zero with saturation.
uint32_t quarter_key(float size) {
    // Size in quarter pixels, so sizes within one quarter share a key. Example: 12.1 → 48.4 → 48
    // and 12.2 → 48.8 → 48. NaN, zero and negatives fail !(v > 0) and give 0; overly large values
    // give the maximum.
    const float v = size * 4;
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

// An image held as a Cairo image surface, whose size is read back from the surface.
class CairoImage final : public CanvasImage {
public:
    explicit CairoImage(SurfacePtr surface) : surface_(std::move(surface)) {}
    uint32_t width() const override { return static_cast<uint32_t>(cairo_image_surface_get_width(surface_.get())); }
    uint32_t height() const override { return static_cast<uint32_t>(cairo_image_surface_get_height(surface_.get())); }
    // The caller's rows must hold height rows of at least width × 4 bytes each, stride apart. Only
    // width × 4 bytes are copied per row, because the surface's own stride can be longer. The
    // flush and mark_dirty bracket the direct writes to Cairo's memory.
    void write_rows(const uint8_t* rows, std::size_t stride) override {
        cairo_surface_flush(surface_.get());
        unsigned char* out = cairo_image_surface_get_data(surface_.get());
        const int out_stride = cairo_image_surface_get_stride(surface_.get());
        const std::size_t row = std::size_t{width()} * 4;
        for (uint32_t y = 0; y < height(); ++y)
            std::memcpy(out + static_cast<std::size_t>(y) * out_stride, rows + y * stride, row);
        cairo_surface_mark_dirty(surface_.get());
    }
    cairo_surface_t* surface() const { return surface_.get(); }

private:
    SurfacePtr surface_;
};

// Every CanvasImage passed to the canvas must be a CairoImage, as those made by this file's
// functions are.
cairo_surface_t* surface_of(const CanvasImage& image) { return static_cast<const CairoImage&>(image).surface(); }

class PangoTextLayout final : public TextLayout {
public:
    explicit PangoTextLayout(PangoLayout* layout) : layout_(layout) {}
    // Caches the logical extents in pixels; the width runs to the logical rectangle's right edge.
    // Example in Pango units: x = 2048, width = 10240 give (2048 + 10240) / 1024 = 12 px.
    void measure() {
        PangoRectangle logical;
        pango_layout_get_extents(layout_.get(), nullptr, &logical);
        width_ = static_cast<float>(logical.x + logical.width) / PANGO_SCALE;
        height_ = static_cast<float>(logical.height) / PANGO_SCALE;
    }
    float width() const override { return width_; }
    float height() const override { return height_; }
    int line_count() const override { return pango_layout_get_line_count(layout_.get()); }
    PangoLayout* get() const { return layout_.get(); }

private:
    std::unique_ptr<PangoLayout, GObjectUnref> layout_;
    float width_ = 0, height_ = 0;
};

// Pango colours have 16-bit channels. Clamped to 0–1, scaled, rounded: 0.5 gives 32767.5 + 0.5, so
// 32768.
uint16_t channel16(float c) { return static_cast<uint16_t>(std::clamp(c, 0.0f, 1.0f) * 65535.0f + 0.5f); }

// Span bounds are byte offsets into the UTF-8 text. The list takes ownership of the attribute.
void insert_span(PangoAttrList* list, PangoAttribute* a, const TextSpan& span) {
    a->start_index = static_cast<guint>(span.start);
    a->end_index = static_cast<guint>(span.end);
    pango_attr_list_insert(list, a);
}

// Rounded rectangle path; the radius is limited to half the width and half the height. Example:
// 100×40 with radius 30 uses 20, so the short sides become half circles. A non-positive radius, or
// an empty rectangle, gives a plain rectangle.
void rounded_path(cairo_t* cr, CanvasRect r, float radius) {
    const double w = r.right - r.left, h = r.bottom - r.top;
    if (radius <= 0 || w <= 0 || h <= 0) {
        cairo_rectangle(cr, r.left, r.top, w, h);
        return;
    }
    const double rad = std::min<double>({radius, w / 2, h / 2});
    // A new sub-path keeps the first arc from being joined by a line to any earlier current point.
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.right - rad, r.top + rad, rad, -kPi / 2, 0);
    cairo_arc(cr, r.right - rad, r.bottom - rad, rad, 0, kPi / 2);
    cairo_arc(cr, r.left + rad, r.bottom - rad, rad, kPi / 2, kPi);
    cairo_arc(cr, r.left + rad, r.top + rad, rad, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

// Canvas drawing into a Cairo image surface. start must succeed before layout_text, which uses the
// Pango context. Drawing calls do nothing until a begin_frame has made the Cairo context.
// end_frame returns memory inside target_, which is replaced when a frame arrives at another size.
class CairoCanvas final : public Canvas {
public:
    bool start() {
        font_map_.reset(pango_cairo_font_map_new());
        if (!font_map_) return false;
        pango_.reset(pango_font_map_create_context(font_map_.get()));
        if (!pango_) return false;
        // The language steers Pango's choices of line breaks and glyph forms.
        pango_context_set_language(pango_.get(), pango_language_from_string("fr-fr"));
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        // Unhinted metrics keep glyph advances proportional to the size, so measured widths do not
        // jump at small sizes.
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(pango_.get(), options);
        cairo_font_options_destroy(options);
        pango_cairo_context_set_resolution(pango_.get(), 96.0);
        return true;
    }

    // Copies the caller's BGRA frame into the canvas surface so drawing goes over it. A zero size,
    // null pixels or a stride shorter than a row of width × 4 bytes fails with
    // CAIRO_STATUS_INVALID_SIZE.
    Result<bool> begin_frame(const BgraView& source) override {
        const uint32_t width = source.width, height = source.height;
        if (width == 0 || height == 0 || !source.pixels || source.stride < width * 4)
            return cairo_error(CAIRO_STATUS_INVALID_SIZE);
        // The surface and context are kept while the size stays the same. On a change the old
        // context goes before its surface, and the new pair replaces them only once both were
        // made.
        if (!target_ || target_width_ != width || target_height_ != height) {
            cr_.reset();
            target_.reset();
            SurfacePtr surface(
                cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height)));
            if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
                return cairo_error(cairo_surface_status(surface.get()));
            std::unique_ptr<cairo_t, CairoDestroy> context(cairo_create(surface.get()));
            if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) return cairo_error(cairo_status(context.get()));
            target_ = std::move(surface);
            cr_ = std::move(context);
            target_width_ = width;
            target_height_ = height;
        }
        cairo_surface_flush(target_.get());
        unsigned char* data = cairo_image_surface_get_data(target_.get());
        const int stride = cairo_image_surface_get_stride(target_.get());
        // RGB24 stores each pixel as a native-endian 32-bit word, on a little-endian host B, G, R
        // then an unused byte, so BGRA rows are copied as they are and their alpha byte is
        // ignored.
        for (uint32_t y = 0; y < height; ++y) {
            std::memcpy(data + static_cast<std::size_t>(y) * stride,
                        source.pixels + static_cast<std::size_t>(y) * source.stride,
                        static_cast<std::size_t>(width) * 4);
        }
        cairo_surface_mark_dirty(target_.get());
        // The transform and clip are reset so nothing set while drawing the previous frame carries
        // over.
        cairo_identity_matrix(cr_.get());
        cairo_reset_clip(cr_.get());
        return true;
    }

    // The flush puts pending drawing into memory. A context in error fails the whole frame,
    // because a Cairo error stays on the context once set.
    Result<BgraView> end_frame() override {
        if (!cr_) return cairo_error(CAIRO_STATUS_NULL_POINTER);
        cairo_surface_flush(target_.get());
        if (auto st = cairo_status(cr_.get()); st != CAIRO_STATUS_SUCCESS) return cairo_error(st);
        return BgraView{cairo_image_surface_get_data(target_.get()),
                        static_cast<uint32_t>(cairo_image_surface_get_stride(target_.get())), target_width_,
                        target_height_};
    }

    Result<bool> status() override {
        if (!cr_) return cairo_error(CAIRO_STATUS_NULL_POINTER);
        if (auto st = cairo_status(cr_.get()); st != CAIRO_STATUS_SUCCESS) return cairo_error(st);
        return true;
    }

    // Colour channels are floats in Cairo's 0–1 range.
    void fill(CanvasRect r, CanvasColour c) override {
        if (!cr_) return;
        cairo_set_source_rgba(cr_.get(), c.r, c.g, c.b, c.a);
        cairo_rectangle(cr_.get(), r.left, r.top, r.right - r.left, r.bottom - r.top);
        cairo_fill(cr_.get());
    }

    void fill_rounded(CanvasRect r, float radius, CanvasColour c) override {
        if (!cr_) return;
        cairo_set_source_rgba(cr_.get(), c.r, c.g, c.b, c.a);
        rounded_path(cr_.get(), r, radius);
        cairo_fill(cr_.get());
    }

    // The gradient runs down from y0 to y1 in canvas coordinates, whatever the rectangle. PAD
    // keeps the end colours beyond them. Example: rectangle 0–100 with y0 = 20, y1 = 80 is solid
    // top colour above 20 and solid bottom colour below 80.
    void fill_gradient(CanvasRect r, float y0, float y1, CanvasColour top, CanvasColour bottom) override {
        if (!cr_) return;
        PatternPtr g(cairo_pattern_create_linear(0, y0, 0, y1));
        cairo_pattern_add_color_stop_rgba(g.get(), 0, top.r, top.g, top.b, top.a);
        cairo_pattern_add_color_stop_rgba(g.get(), 1, bottom.r, bottom.g, bottom.b, bottom.a);
        cairo_pattern_set_extend(g.get(), CAIRO_EXTEND_PAD);
        cairo_set_source(cr_.get(), g.get());
        cairo_rectangle(cr_.get(), r.left, r.top, r.right - r.left, r.bottom - r.top);
        cairo_fill(cr_.get());
    }

    void fill_rounded_image(CanvasRect r, float radius, const CanvasImage& image, double scale_x, double scale_y,
                            double x, double y) override {
        if (!cr_) return;
        cairo_matrix_t brush;
        // The brush maps image pixels to the canvas: scale, then offset by (x, y). A Cairo pattern
        // matrix maps the other way, so it is inverted; a zero scale cannot be inverted and draws
        // nothing. Example: scale 2, x = 10 takes canvas x = 30 to image x = 10.
        cairo_matrix_init(&brush, scale_x, 0, 0, scale_y, x, y);
        if (cairo_matrix_invert(&brush) != CAIRO_STATUS_SUCCESS) return;
        PatternPtr pattern(cairo_pattern_create_for_surface(surface_of(image)));
        cairo_pattern_set_matrix(pattern.get(), &brush);
        // PAD stretches edge pixels over any part of the rounded shape the image does not cover.
        cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_PAD);
        cairo_pattern_set_filter(pattern.get(), CAIRO_FILTER_BILINEAR);
        cairo_set_source(cr_.get(), pattern.get());
        rounded_path(cr_.get(), r, radius);
        cairo_fill(cr_.get());
    }

    // Repeats the tile over the clip rectangle at scale times its size. Example: scale 2 makes a
    // 64-pixel tile cover 128 pixels. The pattern matrix maps canvas to tile space, hence 1 /
    // scale.
    void paint_tiled(const CanvasImage& tile, CanvasRect clip, double scale, double alpha) override {
        if (!cr_) return;
        PatternPtr p(cairo_pattern_create_for_surface(surface_of(tile)));
        cairo_pattern_set_extend(p.get(), CAIRO_EXTEND_REPEAT);
        cairo_pattern_set_filter(p.get(), CAIRO_FILTER_BILINEAR);
        cairo_matrix_t m;
        cairo_matrix_init_scale(&m, 1.0 / scale, 1.0 / scale);
        cairo_pattern_set_matrix(p.get(), &m);
        cairo_save(cr_.get());
        cairo_rectangle(cr_.get(), clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top);
        cairo_clip(cr_.get());
        cairo_set_source(cr_.get(), p.get());
        cairo_paint_with_alpha(cr_.get(), alpha);
        cairo_restore(cr_.get());
    }

    void draw_image(const CanvasImage& image, double x, double y, double w, double h, double alpha) override {
        if (!cr_) return;
        // Sizes of at least 1 avoid dividing by zero for an empty image. Example: a 200×100 image
        // drawn at 100×100 scales by 0.5 and 1.
        const double pw = std::max(1u, image.width()), ph = std::max(1u, image.height());
        cairo_save(cr_.get());
        cairo_translate(cr_.get(), x, y);
        cairo_scale(cr_.get(), w / pw, h / ph);
        cairo_set_source_surface(cr_.get(), surface_of(image), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr_.get()), CAIRO_FILTER_BILINEAR);
        // Edge pixels stretch to the image's border instead of fading out.
        cairo_pattern_set_extend(cairo_get_source(cr_.get()), CAIRO_EXTEND_PAD);
        // The clip is the image's own area in scaled space, so PAD cannot paint past the target
        // rectangle.
        cairo_rectangle(cr_.get(), 0, 0, pw, ph);
        cairo_clip(cr_.get());
        cairo_paint_with_alpha(cr_.get(), alpha);
        cairo_restore(cr_.get());
    }

    std::unique_ptr<TextLayout> layout_text(const TextBlock& block) override {
        PangoLayout* layout = pango_layout_new(pango_.get());
        // Owned from its creation, so the layout is freed on every way out.
        auto out = std::make_unique<PangoTextLayout>(layout);  // owns it from here
        pango_layout_set_font_description(layout, font(block.font));
        pango_layout_set_single_paragraph_mode(layout, TRUE);
        pango_layout_set_text(layout, block.text.c_str(), static_cast<int>(block.text.size()));
        // The width is at least one pixel, since Pango takes zero or less as no width limit, which
        // would stop ellipsizing.
        pango_layout_set_width(layout, static_cast<int>(std::max(block.width, 1.0f) * PANGO_SCALE));
        if (block.max_lines > 1) {
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
            // A negative height asks Pango for at most that many lines. Example: max_lines = 3
            // wraps at words, or inside a word when needed, and ends the third line with an
            // ellipsis. With one line there is no wrapping, and the ellipsis comes at the width.
            pango_layout_set_height(layout, -block.max_lines);
        }
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        if (!block.spans.empty()) {
            PangoAttrList* attrs = pango_attr_list_new();
            for (const TextSpan& span : block.spans) {
                // A zero weight or size, or no colour, leaves that property to the layout's font.
                if (span.weight) insert_span(attrs, pango_attr_weight_new(static_cast<PangoWeight>(span.weight)), span);
                if (span.size > 0)
                    insert_span(attrs, pango_attr_size_new_absolute(static_cast<int>(span.size * PANGO_SCALE)), span);
                if (span.colour) {
                    const CanvasColour c = *span.colour;
                    insert_span(attrs, pango_attr_foreground_new(channel16(c.r), channel16(c.g), channel16(c.b)), span);
                }
            }
            pango_layout_set_attributes(layout, attrs);
            // The layout keeps its own reference to the list, so this one is dropped.
            pango_attr_list_unref(attrs);
        }
        out->measure();
        return out;
    }

    void draw_text(const TextLayout& layout, float x, float y, CanvasColour c) override {
        if (!cr_) return;
        cairo_set_source_rgba(cr_.get(), c.r, c.g, c.b, c.a);
        // Layouts are drawn from their top-left corner. new_path afterwards drops the path and
        // current point left by the drawing.
        cairo_move_to(cr_.get(), x, y);
        pango_cairo_show_layout(cr_.get(), static_cast<const PangoTextLayout&>(layout).get());
        cairo_new_path(cr_.get());
    }

    void draw_text_line(const TextLayout& layout, int line, float x, float baseline, CanvasColour c) override {
        if (!cr_) return;
        // A line index out of range gives null and draws nothing.
        PangoLayoutLine* l = pango_layout_get_line_readonly(static_cast<const PangoTextLayout&>(layout).get(), line);
        if (!l) return;
        cairo_set_source_rgba(cr_.get(), c.r, c.g, c.b, c.a);
        // A single layout line is drawn with its baseline at the current point, unlike a whole
        // layout.
        cairo_move_to(cr_.get(), x, baseline);
        pango_cairo_show_layout_line(cr_.get(), l);
        cairo_new_path(cr_.get());
    }

private:
    // The font's description, kept by family, weight, stretch and quarter pixel.
    PangoFontDescription* font(const TextFont& f) {
        // Sizes within one quarter pixel share a description, built with the size of the first
        // request: 12.1 and later 12.2 both render at 12.1.
        FontKey key{f.family, f.weight, f.stretch, quarter_key(f.size)};
        if (auto it = fonts_.find(key); it != fonts_.end()) return it->second.get();
        // Emptying the whole cache keeps it bounded without tracking use.
        if (fonts_.size() > kMaxFonts) fonts_.clear();
        PangoFontDescription* d = pango_font_description_new();
        pango_font_description_set_family(d, desktop_font_family(f.family).c_str());
        pango_font_description_set_weight(d, static_cast<PangoWeight>(f.weight));
        // Stretch 1–9 becomes Pango's 0–8 after clamping. Example: 5 → 4, PANGO_STRETCH_NORMAL; 0
        // is clamped to 1, so 0.
        pango_font_description_set_stretch(d, static_cast<PangoStretch>(std::clamp<uint32_t>(f.stretch, 1, 9) - 1));
        pango_font_description_set_style(d, PANGO_STYLE_NORMAL);
        // At least one pixel, in Pango units.
        pango_font_description_set_absolute_size(d, std::max(f.size, 1.0f) * PANGO_SCALE);
        fonts_.emplace(std::move(key), d);
        return d;
    }

    // Key of the font cache; std::map orders keys field by field through std::tie.
    struct FontKey {
        std::string family;
        uint32_t weight, stretch, size4;
        bool operator<(const FontKey& o) const {
            return std::tie(family, weight, stretch, size4) < std::tie(o.family, o.weight, o.stretch, o.size4);
        }
    };

    std::unique_ptr<PangoFontMap, GObjectUnref> font_map_;
    std::unique_ptr<PangoContext, GObjectUnref> pango_;
    std::map<FontKey, std::unique_ptr<PangoFontDescription, FontDescriptionFree>> fonts_;
    SurfacePtr target_;
    std::unique_ptr<cairo_t, CairoDestroy> cr_;
    uint32_t target_width_ = 0, target_height_ = 0;
};

}  // namespace

// An RGB24 surface has no alpha, so images made here are opaque; write_rows fills their pixels.
Result<CanvasImagePtr> make_opaque_image(uint32_t width, uint32_t height) {
    SurfacePtr surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height)));
    if (auto st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS) return cairo_error(st);
    return CanvasImagePtr(std::make_shared<CairoImage>(std::move(surface)));
}

// Decodes a file with gdk-pixbuf into a premultiplied ARGB32 image. The surface is at least 1×1,
// so a zero-sized image still yields one, with no rows copied. Errors carry the GError's text, or
// the fallback.
Result<CanvasImagePtr> decode_image_file(const std::filesystem::path& path) {
    GError* error = nullptr;
    PixbufPtr pixbuf(gdk_pixbuf_new_from_file(path.c_str(), &error));
    if (!pixbuf) return gerror_taken(error, "image illisible");
    const int w = gdk_pixbuf_get_width(pixbuf.get()), h = gdk_pixbuf_get_height(pixbuf.get());
    const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf.get());
    const int in_stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    const guchar* in = gdk_pixbuf_read_pixels(pixbuf.get());
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(w, 1), std::max(h, 1)));
    if (auto st = cairo_surface_status(surface.get()); st != CAIRO_STATUS_SUCCESS) return cairo_error(st);
    cairo_surface_flush(surface.get());
    unsigned char* out = cairo_image_surface_get_data(surface.get());
    const int out_stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < h; ++y) {
        const guchar* row = in + static_cast<std::ptrdiff_t>(y) * in_stride;
        auto* dst = reinterpret_cast<uint32_t*>(out + static_cast<std::ptrdiff_t>(y) * out_stride);
        for (int x = 0; x < w; ++x) {
            const guchar* p = row + x * channels;
            // Pixels without alpha (three channels) count as opaque. Each channel is then
            // premultiplied with rounding: (255, 128, 0, 64) gives (64, 32, 0).
            const uint32_t a = alpha ? p[3] : 255;
            const uint32_t r = (p[0] * a + 127) / 255, g = (p[1] * a + 127) / 255, b = (p[2] * a + 127) / 255;
            dst[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return CanvasImagePtr(std::make_shared<CairoImage>(std::move(surface)));
}

// Scales the file's image to exactly width × height, without keeping its proportions, into tightly
// packed straight (not premultiplied) BGRA bytes. Example: 4×2 gives 32 bytes, 16 per row.
Result<std::vector<uint8_t>> decode_image_scaled(const std::filesystem::path& path, uint32_t width,
                                                      uint32_t height) {
    GError* error = nullptr;
    PixbufPtr pixbuf(gdk_pixbuf_new_from_file(path.c_str(), &error));
    if (!pixbuf) return gerror_taken(error, "image illisible");
    PixbufPtr scaled(
        gdk_pixbuf_scale_simple(pixbuf.get(), static_cast<int>(width), static_cast<int>(height), GDK_INTERP_HYPER));
    if (!scaled) return PlatformError{0, "mise à l'échelle impossible"};
    const int channels = gdk_pixbuf_get_n_channels(scaled.get());
    const bool alpha = gdk_pixbuf_get_has_alpha(scaled.get());
    const int stride = gdk_pixbuf_get_rowstride(scaled.get());
    const guchar* in = gdk_pixbuf_read_pixels(scaled.get());
    std::vector<uint8_t> frame(std::size_t{width} * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        const guchar* row = in + static_cast<std::ptrdiff_t>(y) * stride;
        uint8_t* out = frame.data() + static_cast<std::size_t>(y) * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            const guchar* p = row + static_cast<std::size_t>(x) * channels;
            // gdk-pixbuf orders bytes R, G, B, A, so red and blue swap places.
            out[x * 4 + 0] = p[2];
            out[x * 4 + 1] = p[1];
            out[x * 4 + 2] = p[0];
            out[x * 4 + 3] = alpha ? p[3] : 255;
        }
    }
    return frame;
}

Result<std::unique_ptr<Canvas>> create_canvas() {
    auto canvas = std::make_unique<CairoCanvas>();
    // Without a Pango font map or context no canvas is made.
    if (!canvas->start()) return PlatformError{0, "Pango indisponible"};
    return std::unique_ptr<Canvas>(std::move(canvas));
}

}  // namespace tarvo::platform
