// The display connection of one capture/encode thread, from which its
// captures are made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/screen_grabber.h"
#include "platform/result.h"

namespace tarvo {

struct GpuDevice {
    std::unique_ptr<platform::CaptureDevice> device;
    std::optional<uint64_t> adapter_id;  // the adapter that shows the desktop, when known
};

platform::Result<GpuDevice> create_gpu_device();

}  // namespace tarvo
