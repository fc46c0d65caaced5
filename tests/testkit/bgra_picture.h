// Pictures in memory for the drawing tests: one-colour BGRx frames with
// padded rows, and their pixels read back as red, green, blue.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <vector>

#include "platform/video_frame.h"

namespace tarvo::test {

struct Px {
    int r, g, b;
};

inline std::ostream& operator<<(std::ostream& os, const Px& p) {
    return os << "(" << p.r << "," << p.g << "," << p.b << ")";
}

inline bool near(Px a, Px b, int tolerance = 3) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline constexpr Px kBackground{40, 90, 140};

// A picture of one colour, BGRx with 64 bytes of padding after each row.
struct Picture {
    Picture(uint32_t w, uint32_t h, Px c = kBackground) : width(w), height(h), stride(w * 4 + 64), bytes(stride * h) {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t* p = &bytes[y * stride + x * 4];
                p[0] = static_cast<uint8_t>(c.b), p[1] = static_cast<uint8_t>(c.g), p[2] = static_cast<uint8_t>(c.r),
                p[3] = 0;
            }
    }
    platform::BgraView view() const { return {bytes.data(), stride, width, height}; }
    uint32_t width, height, stride;
    std::vector<uint8_t> bytes;
};

inline Px at(const platform::BgraView& v, int x, int y) {
    const uint8_t* p = v.pixels + static_cast<size_t>(y) * v.stride + static_cast<size_t>(x) * 4;
    return {p[2], p[1], p[0]};
}

}  // namespace tarvo::test
