// JPEG files in memory: encoding a blue-green-red picture (the preview) and
// decoding a camera's JPEG picture into blue-green-red-x rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/result.h"

namespace tarvo::platform {

// The JPEG file of width × height pixels of 3 bytes (blue, green, red), rows
// top to bottom, `width` × 3 bytes apart, at the encoder's default settings.
Result<std::string> encode_jpeg_bgr(const uint8_t* pixels, uint32_t width, uint32_t height);

// Decodes `data` into `out`: width × height pixels of 4 bytes (blue, green,
// red, 255), rows `width` × 4 bytes apart. Fails when the picture is not
// exactly width × height or cannot be decoded; `out` must hold
// width × height × 4 bytes.
Result<void> decode_jpeg_bgrx(std::span<const uint8_t> data, uint32_t width, uint32_t height, uint8_t* out);

}  // namespace tarvo::platform
