// Drawing into a picture in memory: a canvas over a BGRx frame with the fills,
// images and text the live scene is made of, decoded images to draw, and the
// text layouts (font, wrapping, "…" cut, measures, coloured spans) to place.
// Coordinates are pixels of the frame, origin at the top left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/video_frame.h"

namespace tarvo::platform {

struct CanvasRect {
    float left, top, right, bottom;
};

// Components 0–1, alpha 1 for opaque.
struct CanvasColour {
    float r, g, b;
    float a = 1.0f;
};

// A picture the canvas can draw: premultiplied BGRA, or BGRx when opaque.
class CanvasImage {
public:
    virtual ~CanvasImage() = default;
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
    // Replaces the pixels by `height()` rows of `width()` BGRx pixels taken
    // `stride` bytes apart (the fourth byte is ignored).
    virtual void write_rows(const uint8_t* rows, std::size_t stride) = 0;
};

using CanvasImagePtr = std::shared_ptr<CanvasImage>;

// An opaque picture of that size, black until written.
Result<CanvasImagePtr> make_opaque_image(uint32_t width, uint32_t height);

// Decodes an image file (PNG, JPEG, WebP, GIF's first frame); the decoder's
// message on failure.
Result<CanvasImagePtr> decode_image_file(const std::filesystem::path& path);

// Decodes an image file stretched to width × height into BGRA rows with no
// padding (alpha as in the file, 255 where it has none).
Result<std::vector<uint8_t>> decode_image_scaled(const std::filesystem::path& path, uint32_t width,
                                                      uint32_t height);

// A font by the names the program uses ("Segoe UI", "Bahnschrift": the
// desktop's families are found for them), CSS weight (100–900), stretch
// (1 ultra-condensed … 5 normal … 9 ultra-expanded) and size in pixels.
struct TextFont {
    std::string family;
    uint32_t weight = 400;
    uint32_t stretch = 5;
    float size = 16;
};

// A style over the bytes [start, end) of a text.
struct TextSpan {
    std::size_t start = 0, end = 0;
    uint32_t weight = 0;                 // 0 keeps the font's
    float size = 0;                      // pixels; 0 keeps the font's
    std::optional<CanvasColour> colour;  // alpha ignored; the drawing colour otherwise
};

struct TextBlock {
    std::string text;  // UTF-8, laid out as one paragraph
    TextFont font;
    float width = 0;  // the width lines break at or are cut with "…" at
    // 1: one line cut with "…"; more: wrapped at words (inside a word when it
    // alone is too long), the last line cut with "…".
    int max_lines = 1;
    std::vector<TextSpan> spans;
};

// Laid-out text with its measures.
class TextLayout {
public:
    virtual ~TextLayout() = default;
    // The right edge of the text's logical extent (may exceed the block's width
    // for a text with nothing to cut), and its height with the line spacing.
    virtual float width() const = 0;
    virtual float height() const = 0;
    virtual int line_count() const = 0;
};

class Canvas {
public:
    virtual ~Canvas() = default;

    // Starts a frame the size of `background`, its pixels copied in; no clip.
    virtual Result<bool> begin_frame(const BgraView& background) = 0;
    // The frame's pixels (valid until the next begin_frame), or the first
    // drawing error of the frame.
    virtual Result<BgraView> end_frame() = 0;
    // true, or the first drawing error since the frame began.
    virtual Result<bool> status() = 0;

    virtual void fill(CanvasRect rect, CanvasColour colour) = 0;
    // Corners of `radius` (cut to half the shorter side; 0 for square ones).
    virtual void fill_rounded(CanvasRect rect, float radius, CanvasColour colour) = 0;
    // The rectangle filled from `top` colour at y = y0 to `bottom` at y = y1,
    // each kept beyond its end.
    virtual void fill_gradient(CanvasRect rect, float y0, float y1, CanvasColour top, CanvasColour bottom) = 0;
    // A rounded rectangle filled with the image drawn scaled by (scale_x,
    // scale_y) (negative mirrors it) with its origin at (x, y), smoothed, its
    // edge pixels stretched beyond its border.
    virtual void fill_rounded_image(CanvasRect rect, float radius, const CanvasImage& image, double scale_x,
                                    double scale_y, double x, double y) = 0;
    // The image repeated from the frame's origin at `scale`, smoothed, painted
    // inside `clip` at `alpha`.
    virtual void paint_tiled(const CanvasImage& tile, CanvasRect clip, double scale, double alpha) = 0;
    // The image stretched to the rectangle at (x, y) of w × h, smoothed, at `alpha`.
    virtual void draw_image(const CanvasImage& image, double x, double y, double w, double h, double alpha) = 0;

    // The text laid out (never null).
    virtual std::unique_ptr<TextLayout> layout_text(const TextBlock& block) = 0;
    // Draws the layout with its top left corner at (x, y).
    virtual void draw_text(const TextLayout& layout, float x, float y, CanvasColour colour) = 0;
    // Draws one line of the layout with its baseline's left end at (x, baseline).
    virtual void draw_text_line(const TextLayout& layout, int line, float x, float baseline, CanvasColour colour) = 0;
};

// A canvas with its fonts ready; the error when the text machinery cannot start.
Result<std::unique_ptr<Canvas>> create_canvas();

}  // namespace tarvo::platform
