#include "platform/disk_space.h"

#include <sys/statvfs.h>

namespace tarvo::platform {

std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace tarvo::platform
