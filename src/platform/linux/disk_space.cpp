/*
 * Reports the bytes an unprivileged user can still write on the file system that holds a folder or
 * an open descriptor, or nothing when statvfs fails.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

namespace tarvo::platform {

namespace {

// What an ordinary user may still write.
uint64_t available(const struct statvfs& st) {
    // Both factors are widened to 64 bits before multiplying.
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace

std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
    return available(st);
}

std::optional<uint64_t> free_disk_bytes_of_open_file(int native_handle) {
    struct statvfs st {};
    if (::fstatvfs(native_handle, &st) != 0) return std::nullopt;
    return available(st);
}

}  // namespace tarvo::platform
