#include "platform/file_replace.h"

#include "platform/file_bytes.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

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

bool replace_file(const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view bytes,
                  std::error_code& ec, std::filesystem::perms mode) {
    ec.clear();
    // A fresh file: no stale mode, owner or link survives from an earlier temp.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
        ec = last_error();
        return false;
    }
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd < 0) {
        ec = last_error();
        return false;
    }
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
    if (!ok) ec = last_error();
    if (::close(fd) != 0 && ok) {
        ec = last_error();
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ec = last_error();
        ok = false;
    }
    if (!ok) {
        // A half-written temp would hold on to the space a full disk lacks.
        ::unlink(temp.c_str());
        return false;
    }
    tarvo::sync_folder(target.parent_path());
    return true;
}

}  // namespace tarvo::platform
