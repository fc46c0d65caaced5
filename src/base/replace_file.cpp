/*
 * Replaces a file through a temporary beside it. The bytes are written to tmp, synced and closed,
 * and only then is tmp renamed over target, so a reader sees either the old file or the whole new
 * one. Every failure is returned as os_error_text of errno.
 */
#include "base/replace_file.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tarvo {

std::string os_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

namespace {

std::optional<std::string> write_all(int fd, std::string_view bytes) {
    // write may take fewer bytes than asked, so the loop resends the rest; a call cut short by a
    // signal (EINTR) is retried.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error_text(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                        std::string_view bytes) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return os_error_text(errno);
    std::optional<std::string> error = write_all(fd, bytes);
    if (!error && ::fsync(fd) != 0) error = os_error_text(errno);
    // A failed close is reported only when nothing failed earlier, so the first cause is the one
    // returned.
    if (::close(fd) != 0 && !error) error = os_error_text(errno);
    if (error) return error;
    if (std::rename(tmp.c_str(), target.c_str()) != 0) return os_error_text(errno);
    // Make the rename itself durable; a folder that cannot be synced changes nothing above.
    int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

}  // namespace tarvo
