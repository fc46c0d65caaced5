#include "platform/file_publish.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace tarvo::platform {

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        // A file system without the flag: a hard link also refuses an existing name.
        if (::link(from.c_str(), to.c_str()) != 0) return PlatformError::from_errno(errno);
        ::unlink(from.c_str());
        return {};
    }
    return PlatformError::from_errno(err);
}

}  // namespace tarvo::platform
