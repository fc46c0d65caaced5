// Capture of the game window or of the primary monitor: each call takes the
// newest picture into a frame that the capture thread owns, of an even size
// of at least 64 × 64, reused while that size stays.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/gpu_device.h"
#include "platform/screen_grabber.h"
#include "platform/result.h"
#include "platform/video_frame.h"

namespace tarvo {

struct FrameSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const FrameSize&) const = default;
};

// A BGRA picture: either read in place in the source's own buffer (no copy;
// valid until the source returns another picture, is recreated or is
// dropped) or, after a resize, in memory of its own with rows of width × 4
// bytes.
struct BgraFrame {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    const uint8_t* borrowed = nullptr;  // the source's buffer, when read in place
    uint32_t borrowed_stride = 0;
    platform::BgraView view() const {
        if (borrowed) return {borrowed, borrowed_stride, width, height};
        return {pixels.data(), width * 4, width, height};
    }
};

struct ScreenCapture {
    std::unique_ptr<platform::CaptureSource> source;
    int32_t content_width = 0;  // the last content size seen
    int32_t content_height = 0;
    std::optional<BgraFrame> frame;  // the newest usable picture; absent until the first one
    uint32_t frame_width = 0;
    uint32_t frame_height = 0;
};

// Shortest time between two pictures for a session at fps (100-ns units): a
// quarter more pictures than frames may arrive; fps 0 counts as 1.
int64_t min_update_interval(uint32_t fps);

// The part of a picture that can be used: the content size bounded by the
// image, rounded down to even; nothing when below 64 in either direction.
std::optional<FrameSize> usable_frame_size(int32_t content_width, int32_t content_height, uint32_t image_width,
                                           uint32_t image_height);

// Starts capturing a window (non-zero handle) or the primary monitor (0).
platform::Result<ScreenCapture> create_capture_item(GpuDevice& device, uint64_t target, uint32_t fps);

// True when capture.frame now holds a newer picture; false when nothing
// usable came.
platform::Result<bool> next_capture_frame(ScreenCapture& capture);

void drop_capture_session(ScreenCapture& capture);

}  // namespace tarvo
