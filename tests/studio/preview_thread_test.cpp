/*
 * Tests the studio's preview path. preview_bmp turns a frame of three bytes per pixel, with no
 * padding between rows, into a bottom-up-free BMP whose rows are padded to four bytes.
 * encode_preview tries the JPEG encoder it is given and falls back to that BMP, and it returns
 * nothing for a broken frame. preview_thread takes frames from a channel until the channel closes
 * and leaves the latest one in the process-wide preview_slot(). The JPEG test also reads the
 * output back through ffprobe and the platform decoder, so that a valid header alone is not enough
 * to pass.
 */
#include "studio/preview_thread.h"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "platform/jpeg_codec.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

PreviewFrame frame_of(uint32_t w, uint32_t h) {
    PreviewFrame f;
    f.width = w;
    f.height = h;
    // Pixels are packed as width × 3 bytes per row with nothing between rows, so a 5×3 frame holds
    // 45 bytes.
    f.pixels.resize(size_t{w} * 3 * h);
    // The values count up from 1 and wrap every 256, so each row and each padding slot can be told
    // apart, and the first byte is never zero.
    for (size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = static_cast<uint8_t>(i + 1);
    return f;
}

// Reads four bytes as a little-endian integer: the byte at `at` is the least significant. For
// example, bytes 36 00 00 00 give 54.
uint32_t u32_at(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

TEST(PreviewBmp, HeaderAndRowsAreExact) {
    // A 3-pixel row carries 9 pixel bytes and 3 zeros; a 4-pixel row none.
    const struct {
        // row is the expected BMP row size: w × 3 rounded up to a multiple of four. For example, 5
        // pixels give 15 bytes, padded to 16; 1 pixel gives 3, padded to 4.
        uint32_t w, h, row;
    } cases[] = {{3, 2, 12}, {4, 2, 12}, {1, 1, 4}, {5, 3, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const PreviewFrame f = frame_of(c.w, c.h);
        const std::string bmp = preview_bmp(f);
        // The file is a 54-byte header followed by h padded rows. For example, 3×2 gives 54 + 12 ×
        // 2 = 78 bytes.
        ASSERT_EQ(bmp.size(), 54 + c.row * c.h);
        std::string header(54, '\0');
        header[0] = 'B';
        header[1] = 'M';
        EXPECT_EQ(u32_at(bmp, 2), bmp.size());
        EXPECT_EQ(u32_at(bmp, 6), 0u);
        EXPECT_EQ(u32_at(bmp, 10), 54u);
        EXPECT_EQ(u32_at(bmp, 14), 40u);
        EXPECT_EQ(u32_at(bmp, 18), c.w);
        // A negative height stores the rows top-down, so row y of the frame comes first in the
        // file's pixel data.
        EXPECT_EQ(static_cast<int32_t>(u32_at(bmp, 22)), -static_cast<int32_t>(c.h));
        EXPECT_EQ(bmp.substr(26, 4), std::string("\x01\x00\x18\x00", 4));
        EXPECT_EQ(bmp.substr(30, 24), std::string(24, '\0'));
        EXPECT_EQ(bmp.substr(0, 2), "BM");
        for (uint32_t y = 0; y < c.h; ++y) {
            const std::string row = bmp.substr(54 + y * c.row, c.row);
            // The frame's bytes are expected to be copied as they are, with no channel reordering,
            // followed by zero padding up to the row size.
            const std::string pixels(reinterpret_cast<const char*>(f.pixels.data()) + y * c.w * 3, c.w * 3);
            EXPECT_EQ(row, pixels + std::string(c.row - c.w * 3, '\0')) << "row " << y;
        }
    }
}

TEST(PreviewEncode, JpegByDefaultBmpWhenTheEncoderFailsNothingForABrokenFrame) {
    const PreviewFrame f = frame_of(4, 2);
    // The platform encoder is expected to succeed on a well-formed 4×2 frame.
    auto jpeg = encode_preview(f, platform_jpeg_encoder());
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->media_type, "image/jpeg");
    EXPECT_EQ(jpeg->bytes.substr(0, 2), "\xFF\xD8");

    // Both an encoder that returns nothing and an empty PreviewJpegEncoder must fall back to the
    // BMP, byte for byte the same as preview_bmp.
    const PreviewJpegEncoder failing = [](const PreviewFrame&) { return std::nullopt; };
    for (const PreviewJpegEncoder& encoder : {failing, PreviewJpegEncoder{}}) {
        auto bmp = encode_preview(f, encoder);
        ASSERT_TRUE(bmp);
        EXPECT_EQ(bmp->media_type, "image/bmp");
        EXPECT_EQ(bmp->bytes, preview_bmp(f));
    }

    // The broken frames are a buffer one byte short of 4 × 2 × 3, a default frame, and a frame
    // with its pixels intact but a height of zero. Each of them must give no image rather than a
    // partial one.
    PreviewFrame short_frame = frame_of(4, 2);
    short_frame.pixels.pop_back();
    PreviewFrame empty;
    PreviewFrame zero_high = frame_of(4, 1);
    zero_high.height = 0;
    for (const PreviewFrame* broken : {&short_frame, &empty, &zero_high})
        EXPECT_FALSE(encode_preview(*broken, platform_jpeg_encoder())) << broken->width << "x" << broken->height;
}

// The JPEG as ffprobe and libjpeg read it back: its size, and a flat colour
// that survives the compression.
TEST(PreviewEncode, JpegReadsBackAtItsSizeAndColour) {
    PreviewFrame f;
    f.width = 960;
    f.height = 540;
    f.pixels.resize(size_t{960} * 540 * 3);
    // Every pixel is set to one flat colour, so the middle pixel after decoding can be checked
    // against it within the JPEG's error.
    for (size_t i = 0; i < f.pixels.size(); i += 3) {
        f.pixels[i] = 200;      // blue
        f.pixels[i + 1] = 100;  // green
        f.pixels[i + 2] = 30;   // red
    }
    auto image = encode_preview(f, platform_jpeg_encoder());
    ASSERT_TRUE(image);
    ASSERT_EQ(image->media_type, "image/jpeg");

    test::TempDir tmp;
    const auto path = tmp / "preview.jpg";
    test::write_file(path, image->bytes);
    // ffprobe must be on the PATH. csv=p=0 prints only "codec,width,height" for the stream, which
    // gives the single line compared below.
    FILE* probe = popen(("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + path.string() + "'").c_str(), "r");
    ASSERT_NE(probe, nullptr);
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, probe) != nullptr;
    pclose(probe);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(line), "mjpeg,960,540\n");

    // The decoder writes four bytes per pixel, so the buffer is 960 × 540 × 4.
    std::vector<uint8_t> decoded(size_t{960} * 540 * 4);
    auto ok = platform::decode_jpeg_bgrx(std::span(reinterpret_cast<const uint8_t*>(image->bytes.data()), image->bytes.size()),
                                         960, 540, decoded.data());
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    // The middle pixel (480, 270) sits at (270 × 960 + 480) × 4 bytes into the decoded buffer.
    const uint8_t* mid = decoded.data() + (size_t{270} * 960 + 480) * 4;
    EXPECT_NEAR(mid[0], 200, 4);
    EXPECT_NEAR(mid[1], 100, 4);
    EXPECT_NEAR(mid[2], 30, 4);
    EXPECT_FALSE(platform::decode_jpeg_bgrx(std::span(reinterpret_cast<const uint8_t*>(image->bytes.data()), image->bytes.size()),
                                            640, 360, decoded.data()).ok())
        << "a picture of another size is refused";
    EXPECT_FALSE(platform::decode_jpeg_bgrx(std::span(reinterpret_cast<const uint8_t*>(image->bytes.data()), 100), 960, 540,
                                            decoded.data()).ok())
        << "a cut file is refused";
}

TEST(PreviewThread, StoresEachFrameInOrderAndEndsWhenTheChannelCloses) {
    // preview_slot() is shared across the process. request() is called once before the worker
    // starts, and only the result of the second call, after the worker ends, is checked.
    preview_slot().request();
    auto [tx, rx] = unbounded_channel<PreviewFrame>();
    // An empty encoder forces the BMP fallback, so the stored image can be compared exactly with
    // preview_bmp.
    std::thread worker(preview_thread, std::move(rx), PreviewJpegEncoder{});
    tx.send(frame_of(3, 1));
    tx.send(frame_of(2, 2));
    // Replacing tx drops the only sender, which closes the channel. preview_thread then returns,
    // and join() can finish.
    tx = Sender<PreviewFrame>();  // the capture loop ends
    worker.join();
    auto image = preview_slot().request();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->media_type, "image/bmp");
    EXPECT_EQ(image->bytes, preview_bmp(frame_of(2, 2))) << "the last frame queued is the one kept";
}

}  // namespace
}  // namespace tarvo
