#include "platform/file_append.h"

#include <cerrno>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::platform {

namespace {

// The file last appended to stays open, so that its lines still go out when
// the process has no descriptor left to open it again (the moment a failure
// most needs its line). It is used only while the path still leads to it: a
// file moved aside or replaced is opened afresh.
struct HeldFile {
    std::mutex mutex;
    std::string path;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

HeldFile& held() {
    static HeldFile* h = new HeldFile;  // used until the very end of the process
    return *h;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

bool append_to_file(const std::filesystem::path& file, std::string_view text) {
    HeldFile& h = held();
    std::lock_guard lock(h.mutex);
    struct stat now {};
    const bool exists = ::stat(file.c_str(), &now) == 0;
    if (!(h.fd >= 0 && exists && h.path == file.native() && now.st_dev == h.device && now.st_ino == h.inode)) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) {
            ::close(fd);
            return false;
        }
        if (h.fd >= 0) ::close(h.fd);
        h.fd = fd;
        h.path = file.native();
        h.device = opened.st_dev;
        h.inode = opened.st_ino;
    }
    return write_all(h.fd, text);
}

}  // namespace tarvo::platform
