// The folder of the user's imported overlay images.
#pragma once

#include <filesystem>

namespace tarvo {

// The data folder's "overlays" subfolder, created when missing (a failure to
// create it is ignored).
std::filesystem::path overlays_dir();

}  // namespace tarvo
