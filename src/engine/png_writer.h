// Uncompressed PNG files: 8-bit RGB pixels in stored deflate blocks, so no
// compressor is needed. Used by the test modes to save pictures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace tarvo {

// The largest piece of image data one stored deflate block carries.
inline constexpr std::size_t kStoredBlockMax = 65'535;

// Writes `pixels` (rows top to bottom, red-green-blue, no padding; at least
// width × height × 3 bytes, only that many are read) as a PNG file, created or
// truncated. Errors: the system's EINVAL for a zero width or height, fewer
// pixel bytes than the size needs, or a size PNG cannot hold; otherwise the
// error of the file write.
platform::Result<void> write_png(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                 std::span<const uint8_t> pixels);

// The whole file that write_png writes; empty for the same invalid inputs.
std::vector<uint8_t> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> pixels);

// Appends one chunk: length, type, data, CRC-32 of type and data.
void write_png_chunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data);

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);
uint32_t adler32(std::span<const uint8_t> bytes);

}  // namespace tarvo
