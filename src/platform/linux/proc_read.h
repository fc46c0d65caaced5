// Reading a file of /proc whole: the kernel makes its text as it is read, so
// its size is unknown beforehand and it is read until its end.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarvo::platform {

// The whole text of the file at `path`, or the errno that stopped the
// open or a read.
struct ProcRead {
    std::string text;
    int error = 0;
};

inline ProcRead read_proc_file(const char* path) {
    ProcRead out;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.error = errno;
        return out;
    }
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.error = errno;
            out.text.clear();
            break;
        }
        if (n == 0) break;
        out.text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace tarvo::platform
