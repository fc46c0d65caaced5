#include "platform/file_append.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tarvo::platform {

bool append_to_file(const std::filesystem::path& file, std::string_view text) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

}  // namespace tarvo::platform
