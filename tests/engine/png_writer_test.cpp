/*
 * Tests the PNG encoder. It checks the exact bytes for a 1×1 image and how the image data is split
 * into stored deflate blocks of at most 65535 bytes. It also checks the CRC-32 and Adler-32
 * helpers, the rejection of bad sizes without leaving a file, the OS errors write_png returns, and
 * a read-back by ffmpeg and pngcheck. idat_of and stored_blocks walk the chunk list and the zlib
 * stream by hand, so the block layout can be checked without a decoder.
 */
#include "engine/png_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using test::run_tool;
using test::shell_quote;
using test::tool_available;
using Bytes = std::vector<uint8_t>;

// Reads a big-endian 32-bit value at offset at; the caller keeps at + 4 within the buffer.
uint32_t be32(const Bytes& b, std::size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// i * 7 alone repeats every 256 bytes; the i / 1531 term shifts the sequence as i grows, so long
// images do not repeat exactly.
Bytes pattern(uint32_t w, uint32_t h) {
    Bytes px(std::size_t{w} * h * 3);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 7 + i / 1531) & 0xFF);
    return px;
}

// The zlib stream of the file's single IDAT chunk.
Bytes idat_of(const Bytes& png) {
    // Starts past the 8-byte signature. Each chunk is a 4-byte length, a 4-byte type, its data and
    // a 4-byte CRC, hence the step of 12 + len.
    std::size_t at = 8;
    while (at + 8 <= png.size()) {
        const uint32_t len = be32(png, at);
        if (std::string(png.begin() + at + 4, png.begin() + at + 8) == "IDAT")
            return Bytes(png.begin() + at + 8, png.begin() + at + 8 + len);
        at += 12 + len;
    }
    return {};
}

struct Block {
    bool final;
    uint16_t len;
    uint16_t nlen;
};

std::vector<Block> stored_blocks(const Bytes& z) {
    std::vector<Block> blocks;
    // Skips the 2-byte zlib header and stops before the 4-byte Adler-32 trailer. A stored block's
    // first byte is 1 when it is final (BTYPE 00), followed by LEN and NLEN in little-endian
    // order.
    std::size_t at = 2;
    while (at + 5 <= z.size() - 4) {
        Block b{z[at] == 1, static_cast<uint16_t>(z[at + 1] | z[at + 2] << 8),
                static_cast<uint16_t>(z[at + 3] | z[at + 4] << 8)};
        blocks.push_back(b);
        at += 5 + b.len;
        if (b.final) break;
    }
    return blocks;
}

TEST(PngWriter, OneRedPixelGoldenBytes) {
    const Bytes red = {0xFF, 0x00, 0x00};
    // IDAT holds 15 bytes: 2 of header, 5 of block header, 4 of data and 4 of checksum. Adler-32
    // over 00 FF 00 00 gives a = 1 + 255 = 0x100 and b = 1 + 256 × 3 = 0x301, stored as 03 01 01
    // 00.
    const Bytes expected = {
        0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
        0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0, 0x90, 0x77, 0x53, 0xDE,
        0, 0, 0, 15, 'I', 'D', 'A', 'T',
        0x78, 0x01,                    // zlib header
        0x01, 0x04, 0x00, 0xFB, 0xFF,  // final stored block of 4 bytes
        0x00, 0xFF, 0x00, 0x00,        // filter None, then the pixel
        0x03, 0x01, 0x01, 0x00,        // Adler-32
        0x8D, 0x1D, 0xE5, 0x82,
        0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82,
    };
    EXPECT_EQ(encode_png(1, 1, red), expected);

    test::TempDir dir;
    const auto path = dir / "red.png";
    ASSERT_TRUE(write_png(path, 1, 1, red).ok());
    const std::string on_disk = test::read_file(path);
    EXPECT_EQ(Bytes(on_disk.begin(), on_disk.end()), expected);
}

TEST(PngWriter, StoredBlocksSplitAt65535Bytes) {
    struct Case {
        uint32_t w, h;
        std::vector<Block> blocks;
    };
    const std::vector<Case> cases = {
        {1456, 15, {{true, 65535, 0}}},                    // R = 15 × 4369 = 65,535
        {85, 256, {{false, 65535, 0}, {true, 1, 0xFFFE}}},  // R = 256 × 256 = 65,536
        {1, 1, {{true, 4, 0xFFFB}}},
    };
    for (const auto& c : cases) {
        const auto px = pattern(c.w, c.h);
        const Bytes png = encode_png(c.w, c.h, px);
        const uint64_t r = uint64_t{c.h} * (3 * c.w + 1);
        // The 63 fixed bytes are the signature (8), IHDR (25), the IDAT framing (12), the zlib
        // header (2), Adler-32 (4) and IEND (12). Each stored block adds 5 header bytes; the
        // golden file is 4 + 63 + 5 = 72.
        EXPECT_EQ(png.size(), r + 63 + 5 * c.blocks.size()) << c.w << "x" << c.h;
        const auto got = stored_blocks(idat_of(png));
        ASSERT_EQ(got.size(), c.blocks.size()) << c.w << "x" << c.h;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].final, c.blocks[i].final) << c.w << "x" << c.h << " block " << i;
            EXPECT_EQ(got[i].len, c.blocks[i].len) << c.w << "x" << c.h << " block " << i;
            // NLEN must always be the one's complement of LEN, e.g. ~1 = 0xFFFE.
            EXPECT_EQ(got[i].nlen, static_cast<uint16_t>(~got[i].len));
        }
    }
}

TEST(PngWriter, ChecksumsMatchTheirStandardValues) {
    const std::string text = "123456789";
    const std::span<const uint8_t> digits(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_EQ(crc32(digits), 0xCBF43926u);     // CRC-32/ISO-HDLC check value
    EXPECT_EQ(adler32(digits), 0x091E01DEu);   // Adler-32 check value
    // Adler-32 starts with a = 1 and b = 0, so empty input gives 1.
    EXPECT_EQ(adler32({}), 1u);
    // Long runs of 0xFF must reduce modulo 65521 before the sums overflow.
    const Bytes ones(1'000'000, 0xFF);
    uint64_t a = 1, b = 0;
    for (uint8_t v : ones) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    EXPECT_EQ(adler32(ones), static_cast<uint32_t>(b << 16 | a));
}

TEST(PngWriter, InvalidInputIsAnErrorAndWritesNothing) {
    test::TempDir dir;
    const Bytes px = pattern(4, 4);
    struct Case {
        const char* name;
        uint32_t w, h;
        std::size_t bytes;
    };
    const std::vector<Case> cases = {
        {"zero width", 0, 4, px.size()},
        {"zero height", 4, 0, px.size()},
        {"one byte short", 4, 4, px.size() - 1},
        {"width beyond PNG", 0x8000'0000u, 1, px.size()},
    };
    for (const auto& c : cases) {
        const auto path = dir / (std::string(c.name) + ".png");
        // The width 0x80000000 is past the PNG limit of 2^31 − 1. first(c.bytes) passes 47 of the
        // 48 bytes in the short case.
        EXPECT_EQ(write_png(path, c.w, c.h, std::span(px).first(c.bytes)).error().code, uint32_t{EINVAL}) << c.name;
        EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    }
    // Extra bytes past width × height × 3 are ignored.
    Bytes longer = px;
    longer.resize(px.size() + 10, 0xAB);
    // Only w × h × 3 bytes are read, so the padding cannot change the output.
    EXPECT_EQ(encode_png(4, 4, longer), encode_png(4, 4, px));
}

TEST(PngWriter, WriteErrorIsReturned) {
    test::TempDir dir;
    const Bytes px = pattern(2, 2);
    EXPECT_EQ(write_png(dir / "missing" / "x.png", 2, 2, px).error().kind, platform::ErrorKind::NotFound);
    std::filesystem::create_directory(dir / "taken.png");
    // errno 21 is EISDIR on Linux, where the directory stands in the file's place.
    EXPECT_EQ(write_png(dir / "taken.png", 2, 2, px).error().text(), "Is a directory (os error 21)");
}

// ffmpeg's PNG decoder reads the pixels back unchanged, and pngcheck accepts
// a full-HD file of exactly h × (3w + 1) + 63 + 5 × blocks bytes.
TEST(PngWriter, IndependentDecodersReadItBack) {
    // Skips the test when either tool is absent.
    TARVO_REQUIRE_PEER(tool_available("ffmpeg") && tool_available("pngcheck"), "ffmpeg et pngcheck");
    test::TempDir dir;
    struct Case {
        uint32_t w, h;
    };
    for (Case c : {Case{1, 1}, Case{85, 256}, Case{1456, 15}, Case{1920, 1080}, Case{33, 7}}) {
        const auto px = pattern(c.w, c.h);
        const auto path = dir / ("p" + std::to_string(c.w) + "x" + std::to_string(c.h) + ".png");
        ASSERT_TRUE(write_png(path, c.w, c.h, px).ok());

        auto check = run_tool("pngcheck -q " + shell_quote(path.string()) + " 2>&1");
        EXPECT_EQ(check.exit_code, 0) << c.w << "x" << c.h << ": " << check.out;

        // ffmpeg decodes to raw rgb24 on stdout, which must match the input pixels byte for byte.
        auto decoded = run_tool("ffmpeg -v error -i " + shell_quote(path.string()) +
                                " -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
        ASSERT_EQ(decoded.exit_code, 0) << c.w << "x" << c.h;
        EXPECT_TRUE(decoded.out == std::string(px.begin(), px.end())) << c.w << "x" << c.h << " pixels differ";
    }
    // Rows are 3 × 1920 + 1 = 5761 bytes, so r = 1080 × 5761 = 6,221,880. That needs 95 blocks,
    // since 95 × 65535 ≥ r, and the total is 6,221,880 + 63 + 5 × 95 = 6,222,418.
    EXPECT_EQ(std::filesystem::file_size(dir / "p1920x1080.png"), 6'222'418u);
}

}  // namespace
}  // namespace tarvo
