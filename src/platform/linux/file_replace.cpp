#include "platform/file_replace.h"

#include "platform/file_bytes.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::platform {

namespace {

PlatformError last_error() { return PlatformError::from_errno(errno); }

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}


}  // namespace

Result<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                          std::string_view bytes, std::filesystem::perms mode) {
    // A fresh file: no stale mode, owner or link survives from an earlier temp.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return last_error();
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) return last_error();
    Result<void> result;
    if (!(::fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0)) {
        result = last_error();
    }
    if (::close(fd) != 0 && result.ok()) result = last_error();
    if (result.ok() && ::rename(temp.c_str(), target.c_str()) != 0) result = last_error();
    if (!result.ok()) {
        // A half-written temp would hold on to the space a full disk lacks.
        ::unlink(temp.c_str());
        return result;
    }
    tarvo::sync_folder(target.parent_path());
    return {};
}
}  // namespace tarvo::platform
