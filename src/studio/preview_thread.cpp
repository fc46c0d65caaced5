/*
 * Turns capture frames into image files for the preview slot. Each frame is checked, then encoded
 * as JPEG through the supplied encoder, falling back to an uncompressed 24-bit BMP assembled here
 * byte by byte. The thread body takes frames from a channel and hands each encoded image to
 * set_preview.
 */
#include "studio/preview_thread.h"

#include "platform/jpeg_codec.h"

namespace tarvo {

namespace {

// Little-endian byte order, as BMP header fields use.
void put_u16(std::string& out, std::size_t at, uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
}

void put_u32(std::string& out, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

PreviewJpegEncoder platform_jpeg_encoder() {
    return [](const PreviewFrame& frame) -> std::optional<std::string> {
        auto file = platform::encode_jpeg_bgr(frame.pixels.data(), frame.width, frame.height);
        if (!file) return std::nullopt;
        return std::move(file.value());
    };
}

bool preview_frame_valid(const PreviewFrame& frame) {
    // The width is widened to size_t before multiplying, so large sides do not overflow a 32-bit
    // product. Example: 4 × 3 × 2 needs exactly 24 bytes.
    return frame.width >= 1 && frame.height >= 1 &&
           frame.pixels.size() == static_cast<std::size_t>(frame.width) * 3 * frame.height;
}

std::string preview_bmp(const PreviewFrame& frame) {
    const std::size_t packed = static_cast<std::size_t>(frame.width) * 3;
    // Rows are padded up to a multiple of 4 bytes. Example: width 5 packs into 15 bytes and takes
    // a 16-byte row.
    const std::size_t row = (packed + 3) / 4 * 4;
    // 54 bytes of headers come first: the 14-byte file header and the 40-byte BITMAPINFOHEADER.
    const std::size_t size = row * frame.height + 54;
    std::string out(size, '\0');
    out[0] = 'B';
    out[1] = 'M';
    // The header fields go at their BMP offsets: file size at 2, pixel data offset at 10, info
    // header size at 14, width at 18.
    put_u32(out, 2, static_cast<uint32_t>(size));
    put_u32(out, 10, 54);
    put_u32(out, 14, 40);
    put_u32(out, 18, frame.width);
    // A negative height marks a top-down BMP, matching the frame's row order.
    put_u32(out, 22, static_cast<uint32_t>(-static_cast<int32_t>(frame.height)));
    // One plane and 24 bits per pixel; compression and the remaining fields stay 0, which means
    // uncompressed.
    put_u16(out, 26, 1);
    put_u16(out, 28, 24);
    // Each packed row is copied into its padded slot; the padding bytes stay zero from the
    // string's initial fill.
    for (uint32_t y = 0; y < frame.height; ++y)
        out.replace(54 + y * row, packed, reinterpret_cast<const char*>(frame.pixels.data()) + y * packed, packed);
    return out;
}

std::optional<PreviewImage> encode_preview(const PreviewFrame& frame, const PreviewJpegEncoder& jpeg) {
    if (!preview_frame_valid(frame)) return std::nullopt;
    if (jpeg) {
        // A failed JPEG encode falls back to BMP instead of dropping the frame.
        if (auto file = jpeg(frame)) return PreviewImage{std::move(*file), "image/jpeg"};
    }
    return PreviewImage{preview_bmp(frame), "image/bmp"};
}

void preview_thread(Receiver<PreviewFrame> frames, PreviewJpegEncoder jpeg) {
    while (auto frame = frames.recv()) {
        // A frame that fails validation is skipped, and the slot keeps the previous image.
        if (auto image = encode_preview(*frame, jpeg)) set_preview(std::move(image->bytes), std::move(image->media_type));
    }
}

}  // namespace tarvo
