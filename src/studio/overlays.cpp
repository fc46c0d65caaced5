/*
 * Gives the data folder's overlays subfolder, creating it on demand.
 */
#include "studio/overlays.h"

#include <system_error>

#include "core/paths.h"

namespace tarvo {

std::filesystem::path overlays_dir() {
    auto dir = data_dir() / "overlays";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

}  // namespace tarvo
