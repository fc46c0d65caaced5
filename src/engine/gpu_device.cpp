/*
 * Opens the platform capture device and pairs it with its adapter id.
 */
#include "engine/gpu_device.h"

namespace tarvo {

platform::Result<GpuDevice> create_gpu_device() {
    auto device = platform::open_capture_device();
    if (!device) return device.error();
    GpuDevice gpu;
    // Read before the move below empties device.
    gpu.adapter_id = device.value()->adapter_id();
    gpu.device = std::move(device.value());
    return gpu;
}

}  // namespace tarvo
