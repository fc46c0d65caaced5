/*
 * Builds the card's paint steps for a window size: the ground, the accent bar, the mark, then the
 * two text lines. Every length goes through banner_length with the request's scale, which the
 * banner stage has set to the monitor's, so the card paints at that monitor's size.
 */
#include "host/banner_paint.h"

#include <cmath>
#include <limits>

#include "host/tray_icon.h"

namespace tarvo {

namespace {

constexpr platform::PaintColour kGround{11, 18, 28};
constexpr platform::PaintColour kTitleColour{232, 238, 245};
constexpr platform::PaintColour kSubtitleColour{138, 155, 176};

platform::PaintColour paint_colour(Colour c) { return {red_of(c), green_of(c), blue_of(c)}; }

// A NaN becomes 0 and out-of-range values clamp, where a bare cast would be undefined.
int saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Font height: round half away from zero.
int font_pixels(float v, float scale) { return saturate(std::round(static_cast<double>(v * scale))); }

}  // namespace

// Truncation: 42 × 1.333 gives 56.
int banner_length(float v, float scale) { return saturate(static_cast<double>(v * scale)); }

platform::PaintList banner_paint(const std::optional<BannerRequest>& banner, int width, int height) {
    platform::PaintList list;
    if (!banner) return list;
    const float s = banner->scale;
    auto L = [s](float v) { return banner_length(v, s); };
    const int W = width, H = height;

    list.push_back(platform::FillStep{{0, 0, W, H}, kGround});
    // The accent bar is 6 pixels wide at scale 1, drawn over the ground's left edge.
    list.push_back(platform::FillStep{{0, 0, L(6), H}, paint_colour(banner->accent)});

    const int d = L(42);
    // The mark is left out when the scaled side is 0 or less, or above 4096.
    if (d > 0 && d <= 4096) {
        // The program's mark, in its own colour whatever the accent.
        list.push_back(platform::ImageStep{{L(18), (H - d) / 2, d, d}, tray_icon_pixels(kCyan, d)});
    }

    // The text starts after the margin, the mark and a gap (18 + 42 + 14 = 74 at scale 1), also
    // when the mark was left out.
    const int left = L(18) + L(42) + L(14);
    const int right = W - L(14);
    // Both lines in "Segoe UI", from the same left edge to the same right edge.
    auto line = [&](const std::string& text, float height, int weight, platform::PaintColour colour, int top,
                    int bottom) {
        return platform::TextStep{text, "Segoe UI", font_pixels(height, s), weight, colour,
                                  {left, top, right - left, bottom - top}};
    };
    // The title fills band 13 to 40; the subtitle runs from 41 to 8 above the bottom, which is 41
    // to 66 for a 74-high card.
    list.push_back(line(banner->title, 19.0f, 600, kTitleColour, L(13), L(40)));
    list.push_back(line(banner->subtitle, 14.5f, 400, kSubtitleColour, L(41), H - L(8)));
    return list;
}

}  // namespace tarvo
