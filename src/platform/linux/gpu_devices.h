// The machine's GPU device nodes: the DRM render nodes through which VAAPI
// and the web view's GL compositor reach a GPU, and NVIDIA's own nodes.
#pragma once

#include <string>
#include <vector>

namespace tarvo::platform {

// "/dev/dri/renderD*", sorted.
std::vector<std::string> render_nodes();

// Whether a render node or an NVIDIA device ("/dev/nvidia0" …) exists: without
// one, GL runs in Mesa's software rasteriser.
bool gpu_device_present();

}  // namespace tarvo::platform
