// One reduced copy of a captured picture on its way from the capture thread
// to the preview thread.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvo {

// width × height × 3 bytes, rows top to bottom, blue, green, red, no padding.
struct PreviewFrame {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

}  // namespace tarvo
