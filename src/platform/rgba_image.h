// A picture in memory: rows top to bottom, four bytes per pixel in the order
// red, green, blue, alpha, colour not premultiplied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo::platform {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes

    bool valid() const {
        return width > 0 && height > 0 && pixels.size() == static_cast<size_t>(width) * height * 4;
    }
};

}  // namespace tarvo::platform
