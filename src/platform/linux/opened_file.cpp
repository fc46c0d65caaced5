// Files opened with openat2 (no link resolved on the way; O_NOFOLLOW on the
// last name where the kernel lacks openat2) and judged with fstat; bytes
// read with pread.
#include "platform/opened_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarvo::platform {

namespace {

FileState state_of(const struct stat& st) {
    FileState id;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<uint64_t>(st.st_size);
    id.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    id.links = static_cast<uint64_t>(st.st_nlink);
    id.owner = static_cast<uint32_t>(st.st_uid);
    id.regular = S_ISREG(st.st_mode);
    return id;
}

int open_without_links(const char* path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    // A kernel (or a sandbox) without openat2: at least the file itself is no link.
    return ::open(path, flags);
}

}  // namespace

Result<OpenedFile> OpenedFile::open_no_links(const std::filesystem::path& path) {
    const int fd = open_without_links(path.c_str());
    if (fd < 0) return PlatformError::from_errno(errno);
    // Reads must block as usual on the files that are read.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return OpenedFile(fd);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OpenedFile::~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
}

Result<FileState> OpenedFile::state() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return PlatformError::from_errno(errno);
    return state_of(st);
}

Result<size_t> OpenedFile::read_at(uint64_t offset, std::span<char> out) const {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return PlatformError::from_errno(errno);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

Result<FileState> path_state(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return PlatformError::from_errno(errno);
    return state_of(st);
}

}  // namespace tarvo::platform
