#include "platform/file_append.h"

#include <cerrno>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace tarvo::platform {

namespace {

// One descriptor is kept in reserve, so that a line still goes out when the
// process has no descriptor left to open its file (the moment a failure most
// needs its line): the reserve is given up for that line and taken again
// after. No file stays open between lines, so the folder's file system can
// still be remounted or unmounted.
struct Reserve {
    std::mutex mutex;
    int fd = -1;

    void take() {
        if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    void give_up() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

Reserve& reserve() {
    static Reserve* r = new Reserve;  // used until the very end of the process
    return *r;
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

int open_for_append(const std::filesystem::path& file) {
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

bool append_to_file(const std::filesystem::path& file, std::string_view text) {
    Reserve& r = reserve();
    std::lock_guard lock(r.mutex);
    int fd = open_for_append(file);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && r.fd >= 0) {
        r.give_up();
        fd = open_for_append(file);
    }
    if (fd < 0) {
        r.take();
        return false;
    }
    const bool ok = write_all(fd, text);
    ::close(fd);
    r.take();
    return ok;
}

}  // namespace tarvo::platform
