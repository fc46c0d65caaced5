/*
 * Turns a capture source's pictures into the frame the capture thread reads. create_capture_item
 * opens the source with a pacing interval and notes its first content size. next_capture_frame
 * grabs a picture, cuts its size to even and at least 64, and either points the frame at the
 * source's buffer or, when the content size changed, copies it before recreating the source at the
 * new size. The frame object is reused from call to call, so a borrowed view lasts only until the
 * next grab, recreate or drop.
 */
#include "engine/screen_capture.h"

#include <algorithm>
#include <cstring>

namespace tarvo {

namespace {
constexpr uint32_t kMinFrameSide = 64;
}

int64_t min_update_interval(uint32_t fps) {
    uint64_t f = std::max<uint32_t>(fps, 1);
    // At fps 60, n = 60 + 15 = 75, so the interval is 10,000,000 / 75 = 133,333 units, about 13.3
    // ms.
    uint64_t n = f + f / 4;
    if (n > 10'000'000) return 0;
    return static_cast<int64_t>(10'000'000 / n);
}

std::optional<FrameSize> usable_frame_size(int32_t content_width, int32_t content_height, uint32_t image_width,
                                           uint32_t image_height) {
    // A negative content size counts as 0, so it fails the 64 check below rather than wrapping to
    // a huge unsigned value.
    uint32_t cw = std::min(image_width, static_cast<uint32_t>(std::max(content_width, 0)));
    uint32_t ch = std::min(image_height, static_cast<uint32_t>(std::max(content_height, 0)));
    if (cw < kMinFrameSide || ch < kMinFrameSide) return std::nullopt;
    // Clearing the lowest bit rounds down to even: content 1279 x 721 inside a larger image gives
    // 1278 x 720.
    return FrameSize{cw & 0x7FFFFFFEu, ch & 0x7FFFFFFEu};
}

platform::Result<ScreenCapture> create_capture_item(GpuDevice& device, uint64_t target, uint32_t fps) {
    auto source = device.device->open_source(target, min_update_interval(fps));
    if (!source) return source.error();
    ScreenCapture capture;
    // The size is read before the source moves into the capture, so the first grab at that same
    // size is not taken for a resize.
    auto [w, h] = source.value()->content_size();
    capture.content_width = w;
    capture.content_height = h;
    capture.source = std::move(source.value());
    return capture;
}

platform::Result<bool> next_capture_frame(ScreenCapture& capture) {
    auto grabbed = capture.source->grab();
    if (!grabbed) return grabbed.error();
    // A grab that worked but brought no new picture leaves the frame as it was and answers false.
    if (!grabbed.value()) return false;
    const platform::GrabbedPicture& picture = *grabbed.value();

    int32_t w = picture.content_width, h = picture.content_height;
    // The raw content size is compared, not the even usable one, so 1279 → 1278 still counts as a
    // resize.
    bool resized = w != capture.content_width || h != capture.content_height;
    capture.content_width = w;
    capture.content_height = h;

    // The picture is read before the source is resized: its view does not
    // outlive the source's buffers.
    auto size = usable_frame_size(w, h, picture.image.width, picture.image.height);
    if (size) {
        // The frame is made on the first usable picture and kept from then on, even across
        // unusable ones.
        if (!capture.frame) capture.frame.emplace();
        BgraFrame& frame = *capture.frame;
        frame.width = capture.frame_width = size->width;
        frame.height = capture.frame_height = size->height;
        if (resized) {
            // The source's buffers go with the resize below: the picture
            // is kept in memory of its own.
            const size_t row = size_t(size->width) * 4;
            frame.pixels.resize(row * size->height);
            for (uint32_t y = 0; y < size->height; ++y) {
                std::memcpy(frame.pixels.data() + y * row, picture.image.pixels + size_t(y) * picture.image.stride, row);
            }
            frame.borrowed = nullptr;
        } else {
            // Read in place: the source keeps it until it returns another.
            frame.borrowed = picture.image.pixels;
            frame.borrowed_stride = picture.image.stride;
            // Swapping with an empty vector frees the memory of an earlier copy; clear() would
            // keep its capacity.
            std::vector<uint8_t>().swap(frame.pixels);
        }
    }
    // Later pictures come at the new size.
    if (resized && w >= 1 && h >= 1) {
        if (auto error = capture.source->recreate(w, h); !error.ok()) return error.error();
    }
    // False after an unusable picture even when the source was recreated: the frame then still
    // holds the last usable picture.
    return size.has_value();
}

void drop_capture_session(ScreenCapture& capture) {
    capture.source.reset();
    capture.frame.reset();
    capture.frame_width = capture.frame_height = 0;
}

}  // namespace tarvo
