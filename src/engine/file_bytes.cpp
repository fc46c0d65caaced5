/*
 * Reads whole files into a vector and writes byte pieces into a created or truncated file through
 * POSIX descriptors, returning the errno-based error code of the first failing call. A small
 * owning descriptor wrapper closes on every early return, while the write path closes explicitly
 * so that a failing close becomes its result.
 */
#include "engine/file_bytes.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo {

namespace {

// An errno of zero becomes EIO, so a failure never reads as success.
std::error_code last_error() { return std::error_code(errno ? errno : EIO, std::generic_category()); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes now so that a failing close is seen.
    std::error_code close() {
        int fd = fd_;
        // Cleared before closing so the destructor does not close the descriptor a second time.
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code{} : last_error();
    }

private:
    int fd_;
};

}  // namespace

std::error_code read_file_bytes(const std::filesystem::path& path, std::vector<uint8_t>& out) {
    out.clear();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    out.reserve(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
    std::size_t chunk = 1 << 20;
    for (;;) {
        const std::size_t at = out.size();
        // Grows by 1 MiB before each read and trims to what arrived. For a 300-byte file, the
        // first read gives 300 and the size is trimmed to 300. The next read gives 0, which ends
        // the loop.
        out.resize(at + chunk);
        ssize_t got = ::read(fd.get(), out.data() + at, chunk);
        if (got < 0) {
            if (errno == EINTR) {
                // An interrupted read drops the growth and retries.
                out.resize(at);
                continue;
            }
            auto ec = last_error();
            out.clear();
            return ec;
        }
        out.resize(at + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    return {};
}

std::error_code write_file_bytes(const std::filesystem::path& path, std::span<const std::span<const uint8_t>> pieces,
                                 bool sync) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return last_error();
    for (auto piece : pieces) {
        std::size_t done = 0;
        while (done < piece.size()) {
            // A short write continues from `done` until the piece is whole.
            ssize_t put = ::write(fd.get(), piece.data() + done, piece.size() - done);
            if (put < 0) {
                if (errno == EINTR) continue;
                return last_error();
            }
            done += static_cast<std::size_t>(put);
        }
    }
    // The sync happens before the close, so its failure is reported.
    if (sync && ::fsync(fd.get()) != 0) return last_error();
    return fd.close();
}

}  // namespace tarvo
