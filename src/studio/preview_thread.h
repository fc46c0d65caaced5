// The preview thread of one capture loop: it turns each preview frame into
// an image file (JPEG, else an uncompressed BMP) and stores it for the page.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/channel.h"
#include "studio/preview_frame.h"
#include "studio/preview_slot.h"

namespace tarvo {

// A JPEG encoder of blue-green-red pixels: the file, or nothing on failure.
using PreviewJpegEncoder = std::function<std::optional<std::string>(const PreviewFrame&)>;

// The encoder of the platform (libjpeg-turbo).
PreviewJpegEncoder platform_jpeg_encoder();

// True when the frame is what the capture thread promises: both sides at
// least 1 and exactly width × 3 × height bytes.
bool preview_frame_valid(const PreviewFrame& frame);

// The 24-bit BMP file of a frame, rows top to bottom (negative height),
// each padded with zeros to a multiple of 4 bytes.
std::string preview_bmp(const PreviewFrame& frame);

// The stored form of a frame: JPEG when the encoder gives one, else BMP;
// nothing for a frame that breaks its promise.
std::optional<PreviewImage> encode_preview(const PreviewFrame& frame, const PreviewJpegEncoder& jpeg);

// Thread body: encodes every received frame and stores it with set_preview
// until the channel is closed and empty. An empty encoder gives BMP only.
void preview_thread(Receiver<PreviewFrame> frames, PreviewJpegEncoder jpeg = platform_jpeg_encoder());

}  // namespace tarvo
