// Gives an open file that has no name (O_TMPFILE) a name, through its
// /proc/self/fd entry (linkat with AT_EMPTY_PATH would need a privilege).
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "platform/result.h"

namespace tarvo::platform {

// Fails (kind Exists) when the name is taken.
inline Result<void> link_open_file(int fd, const std::filesystem::path& path) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return PlatformError::from_errno(errno);
    }
    return {};
}

}  // namespace tarvo::platform
