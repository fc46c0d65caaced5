// Pictures that travel from the capture through the converter to the encoder,
// all in memory: BGRA rows as captured, NV12 planes as encoded.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvo::platform {

// A BGRA picture owned by someone else (blue, green, red, unused byte per
// pixel), rows top to bottom, `stride` bytes apart.
struct BgraView {
    const uint8_t* pixels = nullptr;
    uint32_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// An NV12 picture of even size: a luma plane then one plane of interleaved
// U/V pairs at half height, both with rows `stride` bytes apart.
struct Nv12Frame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    std::vector<uint8_t> y;   // stride * height
    std::vector<uint8_t> uv;  // stride * height / 2

    void allocate(uint32_t w, uint32_t h) {
        width = w;
        height = h;
        stride = (w + 63) & ~63u;
        y.assign(static_cast<size_t>(stride) * h, 16);
        uv.assign(static_cast<size_t>(stride) * (h / 2), 128);
    }
};

}  // namespace tarvo::platform
