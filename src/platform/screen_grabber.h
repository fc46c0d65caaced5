// Pulling pictures of the primary monitor or of one window from the display
// server. A capture thread opens one CaptureDevice (its connection to the
// display) and from it one CaptureSource per target; both belong to that
// thread alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/result.h"
#include "platform/video_frame.h"

namespace tarvo::platform {

// One picture as the source holds it: valid until the source returns another
// picture, is recreated or is destroyed (a grab that returns nothing leaves
// it as it was).
// The content size is the size of the target now; the image may still have
// the size of the buffers from before a resize.
struct GrabbedPicture {
    BgraView image;
    int32_t content_width = 0;
    int32_t content_height = 0;
};

class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // Takes the newest picture of the target when one arrived since the last
    // grab (the first grab always has one); nothing when nothing new came or
    // the target has nothing to show (a window that is hidden or gone).
    virtual Result<std::optional<GrabbedPicture>> grab() = 0;
    // The target's size when the source was opened or last recreated.
    virtual std::pair<int32_t, int32_t> content_size() const = 0;
    // Makes the source's buffers fit a new content size for later grabs.
    virtual Result<void> recreate(int32_t width, int32_t height) = 0;
};

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    // Identity of the graphics adapter behind the display, when known.
    virtual std::optional<uint64_t> adapter_id() const = 0;
    // Starts capturing a window (non-zero handle) or the primary monitor (0).
    // Pictures come at most once per min_interval (100-ns units; 0: no limit).
    virtual Result<std::unique_ptr<CaptureSource>> open_source(uint64_t target, int64_t min_interval) = 0;
    // Whether the window still exists.
    virtual bool window_exists(uint64_t window) = 0;
    // Whether the window is minimised (iconic or hidden by the window manager).
    virtual bool window_minimised(uint64_t window) = 0;
};

Result<std::unique_ptr<CaptureDevice>> open_capture_device();

}  // namespace tarvo::platform
