/*
 * Encodes 8-bit RGB pixels as a PNG and writes it to a file. encode_png gives every row filter 0
 * and wraps the rows in a zlib stream of stored, uncompressed deflate blocks. It then frames the
 * stream in IHDR, IDAT and IEND chunks. write_png_chunk adds each chunk's length and its crc32,
 * and adler32 gives the zlib checksum.
 */
#include "engine/png_writer.h"

#include <algorithm>

#include "platform/file_bytes.h"

namespace tarvo {

namespace {

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_le16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// PNG caps widths, heights and chunk lengths at 2^31 − 1.
constexpr uint64_t kPngMax = 0x7FFF'FFFF;

}  // namespace

// Bit by bit, reflected polynomial 0xEDB88320; pass a previous result to go on.
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
    crc = ~crc;
    for (uint8_t b : bytes) {
        crc ^= b;
        // 0u minus the low bit is all ones when the bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB8'8320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t adler32(std::span<const uint8_t> bytes) {
    constexpr uint32_t kMod = 65'521;
    uint32_t a = 1, b = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // 5552 bytes is the longest run whose sums cannot overflow 32 bits.
        const std::size_t run = std::min<std::size_t>(5552, bytes.size() - i);
        for (std::size_t k = 0; k < run; ++k) {
            a += bytes[i + k];
            b += a;
        }
        a %= kMod;
        b %= kMod;
        i += run;
    }
    return (b << 16) | a;
}

void write_png_chunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data) {
    // The length counts the data only; the CRC covers type and data but not the length, hence
    // type_at.
    put_be32(out, static_cast<uint32_t>(data.size()));
    const std::size_t type_at = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32(std::span<const uint8_t>(out).subspan(type_at)));
}

std::vector<uint8_t> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> pixels) {
    if (width == 0 || height == 0 || width > kPngMax || height > kPngMax) return {};
    const uint64_t row = uint64_t{width} * 3;
    // Dividing instead of multiplying avoids overflow; bytes beyond height full rows are ignored.
    if (pixels.size() / row < height) return {};  // fewer than height full rows
    const uint64_t raw = (row + 1) * height;       // filtered image data R
    const uint64_t blocks = (raw + kStoredBlockMax - 1) / kStoredBlockMax;
    // Worked: width 2 and height 2 give a row of 6, raw 14 and one block, so IDAT is 2 + 14 + 5 +
    // 4 = 25 bytes: zlib header, data, a 5-byte header per stored block, and Adler-32.
    const uint64_t idat = 2 + raw + 5 * blocks + 4;
    if (idat > kPngMax) return {};

    // R: each row behind its filter byte 0.
    std::vector<uint8_t> r;
    r.reserve(raw);
    for (uint32_t y = 0; y < height; ++y) {
        r.push_back(0);
        auto line = pixels.subspan(y * row, row);
        r.insert(r.end(), line.begin(), line.end());
    }

    std::vector<uint8_t> z;
    z.reserve(idat);
    z.push_back(0x78);
    z.push_back(0x01);
    for (std::size_t at = 0; at < r.size(); at += kStoredBlockMax) {
        const std::size_t len = std::min(kStoredBlockMax, r.size() - at);
        // Only the last block carries the final flag. Each stored block header is the flag byte,
        // then LEN and its one's complement, little-endian.
        z.push_back(at + len == r.size() ? 1 : 0);
        put_le16(z, static_cast<uint16_t>(len));
        put_le16(z, static_cast<uint16_t>(~len));
        z.insert(z.end(), r.begin() + static_cast<std::ptrdiff_t>(at), r.begin() + static_cast<std::ptrdiff_t>(at + len));
    }
    put_be32(z, adler32(r));

    std::vector<uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    // Bit depth 8, colour type 2 (truecolour RGB), then the default compression and filter methods
    // and no interlace.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});

    std::vector<uint8_t> out;
    // Besides the IDAT data there are 57 bytes of framing: 8 for the signature, 25 for IHDR, and
    // 12 each for the IDAT and IEND chunk frames.
    out.reserve(idat + 57);
    out.insert(out.end(), {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    write_png_chunk(out, "IHDR", ihdr);
    write_png_chunk(out, "IDAT", z);
    write_png_chunk(out, "IEND", {});
    return out;
}

platform::Result<void> write_png(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                 std::span<const uint8_t> pixels) {
    auto bytes = encode_png(width, height, pixels);
    // Any input that encode_png rejects is reported as EINVAL, and no file is written.
    if (bytes.empty()) return platform::PlatformError::from_errno(EINVAL);
    const std::span<const uint8_t> whole[] = {bytes};
    return write_file_bytes(path, whole, false);
}

}  // namespace tarvo
