#include "platform/open_folder.h"

#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::optional<RegularFile> OpenFolder::regular_file(const std::string& name) const {
    struct stat st {};
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return RegularFile{{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)},
                       static_cast<uint64_t>(st.st_size)};
}

bool OpenFolder::remove(const std::string& name) const {
    if (name.empty() || name.find('/') != std::string::npos) return false;
    return ::unlinkat(fd_, name.c_str(), 0) == 0;
}

}  // namespace tarvo::platform
