/*
 * Does file I/O on raw descriptors and reports errno as PlatformError. FileReader opens a file
 * read-only, records its size, and reads exact ranges with pread, so reads share no file position.
 * FileWriter creates its file by truncating, by making a fresh one in place of the old, or unnamed
 * in a folder for name_fresh to link later. It then writes bytes or copies a range from a
 * FileReader, and finish must flush and close it. write_file_bytes chains create, write and
 * finish, and sync_folder flushes a folder after names in it change.
 */
#include "platform/file_bytes.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/fd_link.h"
#include "platform/linux/stat_identity.h"

namespace tarvo {

using platform::PlatformError;
using platform::Result;

namespace {

// An errno of 0 would read as success, so it becomes EIO.
PlatformError last_error() { return PlatformError::from_errno(errno ? errno : EIO); }

Result<void> write_all(int fd, const uint8_t* p, std::size_t n) {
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

// Any failed step returns at once; the writer's destructor then closes the file, which is left on
// disk with what was written so far.
Result<void> write_file_bytes(const std::filesystem::path& path, std::span<const std::span<const uint8_t>> pieces,
                              bool sync) {
    FileWriter w;
    if (auto created = w.create(path); !created.ok()) return created;
    for (auto piece : pieces) {
        if (auto written = w.write(piece); !written.ok()) return written;
    }
    return w.finish(sync);
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

// A directory opens read-only without error, so fstat is what rejects it. On an error fd_ stays
// open until the destructor.
Result<void> FileReader::open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return last_error();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return PlatformError::from_errno(EISDIR);
    size_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return {};
}

// Fills all of out or fails: a 0 from pread before that means the file holds fewer bytes than
// asked.
Result<void> FileReader::read_at(uint64_t offset, std::span<uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (got == 0) return PlatformError::from_errno(EIO);  // the file shrank
        done += static_cast<std::size_t>(got);
    }
    return {};
}

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

// An existing file is emptied in place; a new one gets 0666 less the umask.
Result<void> FileWriter::create(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return last_error();
    return {};
}

// The unlink makes O_EXCL create a new inode, and O_NOFOLLOW refuses a symbolic link found at the
// name.
Result<void> FileWriter::create_fresh(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) return last_error();
    return {};
}

// The file has no name until name_fresh links it; an empty folder means the working directory.
Result<void> FileWriter::create_unnamed(const std::filesystem::path& folder) {
    fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ < 0) return last_error();
    return {};
}

Result<void> FileWriter::name_fresh(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    return platform::link_open_file(fd_, path);
}

// Gives a default identity when no file is open or fstat fails.
platform::FileIdentity FileWriter::identity() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return {};
    return platform::identity_of(st);
}

Result<void> FileWriter::write(std::span<const uint8_t> bytes) { return write_all(fd_, bytes.data(), bytes.size()); }

Result<void> FileWriter::copy_from(const FileReader& from, uint64_t offset, uint64_t length) {
    // In the kernel first; through a buffer where the file systems refuse.
    while (length > 0) {
        // Takes a copy of offset, so the kernel's update to `in` is thrown away and offset
        // advances by got instead.
        loff_t in = static_cast<loff_t>(offset);
        ssize_t got = ::copy_file_range(from.fd_, &in, fd_, nullptr, length, 0);
        if (got > 0) {
            offset += static_cast<uint64_t>(got);
            length -= static_cast<uint64_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return PlatformError::from_errno(EIO);  // the file shrank
        // These errors mean the kernel cannot copy between these files, so the rest goes through a
        // buffer from where the kernel copy stopped.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return last_error();
        break;
    }
    if (length == 0) return {};
    // The buffer holds at most 1 MiB: 300 bytes left give a 300-byte buffer.
    const std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(length, 1 << 20));
    auto buf = std::make_unique<uint8_t[]>(chunk);
    while (length > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(length, chunk));
        if (auto read = from.read_at(offset, {buf.get(), n}); !read.ok()) return read;
        if (auto written = write_all(fd_, buf.get(), n); !written.ok()) return written;
        offset += n;
        length -= n;
    }
    return {};
}

// fd_ becomes -1 before close so the destructor never closes it again, even when close fails. An
// fsync error is kept in place of a close error.
Result<void> FileWriter::finish(bool sync) {
    Result<void> result;
    if (sync && ::fsync(fd_) != 0) result = last_error();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && result.ok()) result = last_error();
    return result;
}

void sync_folder(const std::filesystem::path& folder) {
    // Failures to open or to sync are ignored.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace tarvo
