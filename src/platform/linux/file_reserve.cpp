/*
 * Creates a file with no name in a folder through O_TMPFILE, takes its identity from fstat at
 * creation, and can later link it into the tree under a path through link_open_file. The
 * descriptor stays open for the object's whole life, so name_as must be called before the object
 * is destroyed. A second helper describes a path as a regular file without following a final
 * symbolic link.
 */
#include "platform/file_reserve.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/fd_link.h"
#include "platform/linux/stat_identity.h"

namespace tarvo::platform {

namespace {

// An O_TMPFILE file.
class TmpFile final : public UnnamedFile {
public:
    TmpFile(int fd, FileIdentity id) : fd_(fd), id_(id) {}
    // Closing the last descriptor of an O_TMPFILE file discards it, unless name_as has linked it
    // first.
    ~TmpFile() override { ::close(fd_); }
    FileIdentity identity() const override { return id_; }
    Result<void> name_as(const std::filesystem::path& path) override { return link_open_file(fd_, path); }

private:
    int fd_;
    FileIdentity id_;
};

}  // namespace

Result<std::unique_ptr<UnnamedFile>> UnnamedFile::create(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return PlatformError::from_errno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved before close, which may overwrite it.
        const int err = errno;
        ::close(fd);
        return PlatformError::from_errno(err);
    }
    return std::unique_ptr<UnnamedFile>(
        std::make_unique<TmpFile>(fd, identity_of(st)));
}

std::optional<RegularFile> regular_file_at(const std::filesystem::path& path) {
    struct stat st {};
    // lstat describes a symbolic link itself, not its target; a missing path gives nullopt.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return regular_file_of(st);
}

}  // namespace tarvo::platform
