/*
 * Opens a directory once, then stats and unlinks entries by name relative to that descriptor, so
 * later calls keep acting on the same directory even if its path is renamed. Empty names and names
 * with a slash are refused, which keeps each call to one direct entry.
 */
#include "platform/open_folder.h"

#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/stat_identity.h"

namespace tarvo::platform {

std::optional<OpenFolder> OpenFolder::open(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return OpenFolder(fd);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OpenFolder::~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
}

FileIdentity OpenFolder::identity() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return {};
    return identity_of(st);
}

std::optional<RegularFile> OpenFolder::regular_file(const std::string& name) const {
    struct stat st {};
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    // AT_SYMLINK_NOFOLLOW makes a link entry be judged as itself, not as its target.
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return regular_file_of(st);
}

bool OpenFolder::remove(const std::string& name) const {
    if (name.empty() || name.find('/') != std::string::npos) return false;
    return ::unlinkat(fd_, name.c_str(), 0) == 0;
}

}  // namespace tarvo::platform
