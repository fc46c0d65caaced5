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

// NV12 planes held by someone else (a codec's own input frame), written in
// place: a luma plane then interleaved U/V pairs at half height.
struct Nv12Planes {
    uint8_t* y = nullptr;
    uint8_t* uv = nullptr;
    uint32_t y_stride = 0;
    uint32_t uv_stride = 0;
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

    // Its planes, or none when the buffers are smaller than its size says.
    Nv12Planes planes() {
        if (y.size() < size_t(stride) * height || uv.size() < size_t(stride) * (height / 2) || stride < width) return {};
        return Nv12Planes{y.data(), uv.data(), stride, stride, width, height};
    }
};

}  // namespace tarvo::platform
