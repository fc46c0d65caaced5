// Video capture devices (webcams): listing them, opening one by its link,
// its native formats, and pictures delivered as blue-green-red-x rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace tarvo::platform {

struct WebcamInfo {
    std::string name;  // the device's own name; may be empty
    std::string link;  // the path to open it by; may be empty
};

// One native format. The frame rate is rate_num / rate_den frames a second.
struct WebcamFormat {
    uint32_t fourcc = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rate_num = 0;
    uint32_t rate_den = 0;
    bool mjpg = false;  // compressed as Motion JPEG
};

// The pictures the device delivers once started.
struct WebcamOutput {
    uint32_t width = 0;
    uint32_t height = 0;
    bool top_down = true;
};

namespace webcam_read {
// A picture: `length` bytes at `data` (valid until the next read), rows
// `stride` bytes apart, the first row at the top unless bottom_up.
struct Picture {
    const uint8_t* data = nullptr;
    std::size_t length = 0;
    std::size_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool bottom_up = false;
};
// Nothing within the wait, or a picture that could not be read.
struct Nothing {};
// The device reported an error or the end of its stream (unplugged).
struct Ended {};
// The read itself failed.
struct Failed {
    PlatformError error;
};
}  // namespace webcam_read

using WebcamRead = std::variant<webcam_read::Picture, webcam_read::Nothing, webcam_read::Ended, webcam_read::Failed>;

class WebcamDevice {
public:
    virtual ~WebcamDevice() = default;
    // The native formats in the device's order; empty when none can be listed.
    virtual std::vector<WebcamFormat> native_formats() = 0;
    // Asks for one of them.
    virtual Result<void> set_format(const WebcamFormat& format) = 0;
    // Starts the pictures, converted to 4 bytes a pixel (blue, green, red, x).
    virtual Result<WebcamOutput> start() = 0;
    // Waits at most `wait` for the next picture.
    virtual WebcamRead read(std::chrono::milliseconds wait) = 0;
};

using WebcamDevicePtr = std::unique_ptr<WebcamDevice>;

// Opens the device at `link`.
Result<WebcamDevicePtr> open_webcam(const std::string& link);

// The video capture devices in the system's order.
Result<std::vector<WebcamInfo>> list_webcams();

}  // namespace tarvo::platform
