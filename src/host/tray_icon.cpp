/*
 * Draws the tray mark in a state colour at any size. Each pixel is sampled on a 4 x 4 grid in unit
 * coordinates, and samples outside the rounded square are dropped. The remaining samples take the
 * foreground where they hit the ring or the triangle and the dark ground elsewhere. The pixel's
 * colour is the mean of the covered samples and its alpha is the covered fraction, so edge pixels
 * fade by transparency rather than by darkening.
 */
#include "host/tray_icon.h"

#include <algorithm>
#include <cmath>

namespace tarvo {

namespace {

struct Point {
    double x, y;
};

// Which side of the line from a to b the point p lies on.
double edge(Point a, Point b, Point p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

// The square spans 0 to 1 with a corner radius of 0.22: the point's distance from the inner square
// [0.22, 0.78]² must not exceed 0.22. For example, the corner (0, 0) lies about 0.31 away and is
// left out.
bool in_rounded_square(double x, double y) {
    double dx = x - std::clamp(x, 0.22, 0.78);
    double dy = y - std::clamp(y, 0.22, 0.78);
    return std::sqrt(dx * dx + dy * dy) <= 0.22;
}

// An annulus around the centre whose radius lies strictly between 0.3 and 0.39.
bool in_ring(double x, double y) {
    double r = std::hypot(x - 0.5, y - 0.5);
    return r > 0.3 && r < 0.39;
}

bool in_triangle(double x, double y) {
    const Point a{0.42, 0.33}, b{0.42, 0.67}, c{0.68, 0.5};
    const Point p{x, y};
    // The signs of the point against the three edges taken in turn; the point is outside only when
    // both signs occur.
    double e[3] = {edge(a, c, p), edge(c, b, p), edge(b, a, p)};
    bool negative = e[0] < 0 || e[1] < 0 || e[2] < 0;
    bool positive = e[0] > 0 || e[1] > 0 || e[2] > 0;
    return !(negative && positive);  // a point on an edge counts as inside
}

uint8_t channel(double v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

}  // namespace

platform::RgbaImage tray_icon_pixels(Colour colour, int size) {
    platform::RgbaImage img;
    // A zero or negative size allocates no pixels.
    if (size <= 0) return img;
    img.width = img.height = size;
    img.pixels.assign(static_cast<size_t>(size) * size * 4, 0);
    // The centres of the four sub-cells along each axis, giving 16 samples per pixel.
    static constexpr double kOffsets[4] = {0.125, 0.375, 0.625, 0.875};
    const double fg[3] = {double(red_of(colour)), double(green_of(colour)), double(blue_of(colour))};
    const double bg[3] = {double(red_of(kIconGround)), double(green_of(kIconGround)), double(blue_of(kIconGround))};
    for (int py = 0; py < size; ++py) {
        for (int px = 0; px < size; ++px) {
            int n = 0;
            double sum[3] = {0, 0, 0};
            for (double g : kOffsets) {
                for (double f : kOffsets) {
                    double x = (px + f) / size, y = (py + g) / size;
                    if (!in_rounded_square(x, y)) continue;
                    ++n;
                    const double* c = (in_ring(x, y) || in_triangle(x, y)) ? fg : bg;
                    for (int k = 0; k < 3; ++k) sum[k] += c[k];
                }
            }
            // A pixel with no covered sample keeps its zeroed bytes and stays fully transparent.
            if (n == 0) continue;
            uint8_t* p = &img.pixels[(static_cast<size_t>(py) * size + px) * 4];
            for (int k = 0; k < 3; ++k) p[k] = channel(sum[k] / n);
            // The alpha is the covered fraction: 12 of 16 samples gives 191.25, rounded to 191.
            p[3] = channel(n / 16.0 * 255.0);
        }
    }
    return img;
}

platform::RgbaImage tray_icon_image(Colour colour) { return tray_icon_pixels(colour, 32); }

}  // namespace tarvo
