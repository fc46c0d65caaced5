// What a window shows, as a list of drawing steps in painting order: filled
// rectangles, pictures and single lines of text.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/rgba_image.h"

namespace tarvo::platform {

struct PaintRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PaintRect&) const = default;
};

struct PaintColour {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const PaintColour&) const = default;
};

struct FillStep {
    PaintRect rect;
    PaintColour colour;
};

// The picture scaled to the rectangle.
struct ImageStep {
    PaintRect rect;
    RgbaImage image;
};

// One line of text from the rectangle's top left, clipped to the rectangle
// and cut with "…" at the end when too long; line breaks in the text do not
// start new lines. The family is the program's font name (e.g. "Segoe UI");
// the platform picks the desktop's matching font. pixel_height is the
// character height in pixels; weight 100 to 900 (400 regular, 600 semi-bold).
struct TextStep {
    std::string text;
    std::string family;
    int pixel_height = 0;
    int weight = 400;
    PaintColour colour;
    PaintRect rect;
};

using PaintStep = std::variant<FillStep, ImageStep, TextStep>;
using PaintList = std::vector<PaintStep>;

}  // namespace tarvo::platform
