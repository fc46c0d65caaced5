/*
 * Sizes a session's output and turns BGRA captures into NV12 through a platform scaler built for
 * one source size, one output size and the letterboxed target rectangle. convert_frame cycles
 * through six owned output slots by frame number, while convert_frame_into writes into planes the
 * caller holds.
 */
#include "engine/video_converter.h"

namespace tarvo {

FrameSize output_size(uint32_t width, uint32_t height, uint32_t max_height) {
    FrameSize size{width, height};
    if (height > max_height) {
        // The 64-bit product keeps large sizes from overflowing: 2560 x 1440 capped at 1080 gives
        // 2560 × 1080 / 1440 = 1920.
        size.width = static_cast<uint32_t>(uint64_t(width) * max_height / height);
        size.height = max_height;
    }
    // Both sides go down to even even when the height was not capped.
    size.width &= ~1u;
    size.height &= ~1u;
    return size;
}

platform::Rect letterbox_rects(uint32_t w, uint32_t h, uint32_t W, uint32_t H) {
    uint64_t width, height;
    // Cross-multiplying compares aspect ratios without division: 1920 x 1080 into 1280 x 1024
    // gives 1,966,080 > 1,382,400, so the width fills and the height is 720.
    if (uint64_t(H) * w > uint64_t(W) * h) {
        width = W;
        height = uint64_t(W) * h / w;
    } else {
        width = uint64_t(H) * w / h;
        height = H;
    }
    platform::Rect r;
    // Integer halving leaves any odd pixel on the right or bottom: that 720-high picture lands at
    // top 152, bottom 872.
    r.left = static_cast<uint32_t>((W - width) / 2);
    r.top = static_cast<uint32_t>((H - height) / 2);
    r.right = r.left + static_cast<uint32_t>(width);
    r.bottom = r.top + static_cast<uint32_t>(height);
    return r;
}

platform::Result<VideoConverter> create_video_converter(uint32_t source_width, uint32_t source_height,
                                                             uint32_t out_width, uint32_t out_height) {
    auto scaler = platform::create_nv12_scaler(source_width, source_height, out_width, out_height,
                                               letterbox_rects(source_width, source_height, out_width, out_height));
    if (!scaler) return scaler.error();
    VideoConverter converter;
    converter.out_width = out_width;
    converter.out_height = out_height;
    converter.scaler = std::move(scaler.value());
    converter.source_width = source_width;
    converter.source_height = source_height;
    return converter;
}

platform::Result<const platform::Nv12Frame*> convert_frame(VideoConverter& converter,
                                                                const platform::BgraView& source,
                                                                uint64_t frame_number) {
    // Frames n and n + 6 share a slot, so a returned frame is overwritten six conversions later.
    platform::Nv12Frame& slot = converter.outputs[frame_number % kConverterOutputs];
    // An empty Y plane marks a slot that was never allocated.
    if (slot.y.empty()) slot.allocate(converter.out_width, converter.out_height);
    if (auto error = converter.scaler->scale(source, slot); !error.ok()) return error.error();
    return &slot;
}

platform::Result<void> convert_frame_into(VideoConverter& converter, const platform::BgraView& source,
                                                       const platform::Nv12Planes& target) {
    return converter.scaler->scale_into(source, target);
}

}  // namespace tarvo
