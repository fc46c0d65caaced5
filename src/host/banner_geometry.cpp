/*
 * Pure geometry for the banner card: its placement scaled from the monitor's height, its rounded
 * outline built row by row as rectangles merged where rows repeat, and the alpha curve of its fade
 * over time.
 */
#include "host/banner_geometry.h"

#include <algorithm>
#include <cmath>

namespace tarvo {

namespace {

int scaled(float value, float s) { return static_cast<int>(value * s); }

}  // namespace

BannerPlacement banner_placement(const std::optional<platform::ScreenRect>& monitor) {
    platform::ScreenRect m = monitor.value_or(platform::ScreenRect{0, 0, 1920, 1080});
    // A 1440-high monitor gives s ≈ 1.333: card 506 x 98, margin 37, corner 18, each scaled length
    // truncated.
    float s = std::clamp(static_cast<float>(m.bottom - m.top) / 1080.0f, 0.9f, 2.0f);
    BannerPlacement p;
    p.scale = s;
    p.width = scaled(380.0f, s);
    p.height = scaled(74.0f, s);
    int margin = scaled(28.0f, s);
    p.corner = scaled(14.0f, s);
    p.x = m.right - margin - p.width;
    p.y = m.top + margin;
    return p;
}

std::vector<platform::PaintRect> banner_shape(int width, int height, int corner) {
    std::vector<platform::PaintRect> rows;
    if (width <= 0 || height <= 0) return rows;
    const double outer_w = width + 1.0, outer_h = height + 1.0;
    // r is the corner ellipse's radius, half its width; a negative corner counts as 0.
    const double r = std::max(0, corner) / 2.0;
    for (int y = 0; y < height; ++y) {
        double cy = y + 0.5;
        double dy = 0;
        // dy is how far the row's centre lies inside a corner band; the bottom band is measured
        // from the outer edge at height + 1.
        if (cy < r) dy = r - cy;
        else if (cy > outer_h - r) dy = cy - (outer_h - r);
        // The inset follows the circle: corner 14 (r 7), row 0 has dy 6.5 and inset about 4.40, so
        // the row spans x 4 to width − 3.
        double inset = dy > 0 ? r - std::sqrt(std::max(0.0, r * r - dy * dy)) : 0.0;
        int left = static_cast<int>(std::ceil(inset - 0.5));
        int right = std::min(width, static_cast<int>(std::floor(outer_w - inset - 0.5)) + 1);
        left = std::max(0, left);
        // A row with no span left is skipped.
        if (right <= left) continue;
        if (!rows.empty() && rows.back().x == left && rows.back().width == right - left &&
            rows.back().y + rows.back().height == y) {
            ++rows.back().height;  // same span as the row above: one rectangle
        } else {
            rows.push_back({left, y, right - left, 1});
        }
    }
    return rows;
}

std::optional<uint8_t> banner_alpha(double t) {
    if (t >= 3.85) return std::nullopt;
    double f;
    if (t < kBannerFadeIn) f = t / kBannerFadeIn;
    else if (t < 3.35) f = 1.0;
    else f = 1.0 - 2.0 * (t - 3.35);
    // Halfway through the fade-out, t = 3.6, f = 0.5 and alpha = 119; a negative t gives a
    // negative f, clamped to 0.
    double a = std::clamp(std::trunc(f * 238.0), 0.0, 255.0);
    return static_cast<uint8_t>(a);
}

}  // namespace tarvo
