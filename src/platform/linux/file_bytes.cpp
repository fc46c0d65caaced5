#include "platform/file_bytes.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo {

namespace {

std::error_code last_error() { return std::error_code(errno ? errno : EIO, std::generic_category()); }

std::error_code write_all(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t put = ::write(fd, p, n);
        if (put < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return {};
}

}  // namespace

std::error_code write_file_bytes(const std::filesystem::path& path, std::span<const std::span<const uint8_t>> pieces,
                                 bool sync) {
    FileWriter w;
    if (auto ec = w.create(path)) return ec;
    for (auto piece : pieces) {
        if (auto ec = w.write(piece)) return ec;
    }
    return w.finish(sync);
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::error_code FileReader::open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return last_error();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    size_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return {};
}

std::error_code FileReader::read_at(uint64_t offset, std::span<uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (got == 0) return std::make_error_code(std::errc::io_error);  // the file shrank
        done += static_cast<std::size_t>(got);
    }
    return {};
}

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

std::error_code FileWriter::create(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ < 0 ? last_error() : std::error_code{};
}

std::error_code FileWriter::create_fresh(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd_ < 0 ? last_error() : std::error_code{};
}

std::error_code FileWriter::write(std::span<const uint8_t> bytes) { return write_all(fd_, bytes.data(), bytes.size()); }

std::error_code FileWriter::copy_from(const FileReader& from, uint64_t offset, uint64_t length) {
    // In the kernel first; through a buffer where the file systems refuse.
    while (length > 0) {
        loff_t in = static_cast<loff_t>(offset);
        ssize_t got = ::copy_file_range(from.fd_, &in, fd_, nullptr, length, 0);
        if (got > 0) {
            offset += static_cast<uint64_t>(got);
            length -= static_cast<uint64_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return std::make_error_code(std::errc::io_error);  // the file shrank
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return last_error();
        break;
    }
    if (length == 0) return {};
    const std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(length, 1 << 20));
    auto buf = std::make_unique<uint8_t[]>(chunk);
    while (length > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(length, chunk));
        if (auto ec = from.read_at(offset, {buf.get(), n})) return ec;
        if (auto ec = write_all(fd_, buf.get(), n)) return ec;
        offset += n;
        length -= n;
    }
    return {};
}

std::error_code FileWriter::finish(bool sync) {
    std::error_code ec;
    if (sync && ::fsync(fd_) != 0) ec = last_error();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && !ec) ec = last_error();
    return ec;
}

void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace tarvo
