/*
 * Finds GPU device nodes by listing /dev/dri and /dev and filtering entry names, returning sorted
 * paths so that callers see a stable order.
 */
#include "platform/linux/gpu_devices.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace tarvo::platform {

namespace {

// The paths of the entries of `folder` whose name passes `keep`.
template <class Keep>
std::vector<std::string> entries(const char* folder, Keep keep) {
    std::vector<std::string> found;
    // With an error_code, a missing or unreadable folder yields no entries instead of throwing.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (keep(entry.path().filename().string())) found.push_back(entry.path().string());
    }
    // Lexical order, so renderD128 comes before renderD129.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

std::vector<std::string> render_nodes() {
    return entries("/dev/dri", [](const std::string& name) { return name.rfind("renderD", 0) == 0; });
}

bool gpu_device_present() {
    if (!render_nodes().empty()) return true;
    return !entries("/dev", [](const std::string& name) {
                // Accepts "nvidia" followed by digits only: "nvidia0" passes, while "nvidia",
                // "nvidiactl" and "nvidia-uvm" do not.
                return name.size() > 6 && name.rfind("nvidia", 0) == 0 &&
                       std::all_of(name.begin() + 6, name.end(), [](unsigned char c) { return std::isdigit(c); });
            }).empty();
}

}  // namespace tarvo::platform
