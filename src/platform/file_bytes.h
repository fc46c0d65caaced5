// File reads and writes for the media files the engine writes and rewrites,
// with the system's error of the failing call ("message (os error N)"). Large ranges are copied from file
// to file inside the kernel where it can, without passing through memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/file_reserve.h"
#include "platform/result.h"

namespace tarvo {

// Creates or truncates `path` and writes the pieces one after the other; with
// `sync` the bytes reach the disk before it returns. A failure may leave a
// partly written file.
platform::Result<void> write_file_bytes(const std::filesystem::path& path,
                                        std::span<const std::span<const uint8_t>> pieces, bool sync);

// A file open for reading at any offset.
class FileReader {
public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    platform::Result<void> open(const std::filesystem::path& path);
    uint64_t size() const { return size_; }
    // Reads exactly out.size() bytes at `offset`; an early end of file is an error.
    platform::Result<void> read_at(uint64_t offset, std::span<uint8_t> out) const;

private:
    friend class FileWriter;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// A new file, created or truncated, written from start to end.
class FileWriter {
public:
    FileWriter() = default;
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Creates or truncates `path`.
    platform::Result<void> create(const std::filesystem::path& path);
    // Removes whatever file or link is at `path` and creates a new file there,
    // so nothing a link points at is ever written.
    platform::Result<void> create_fresh(const std::filesystem::path& path);
    // Creates a file without a name in `folder` (an error where the file
    // system cannot make one); name_fresh names it once it is written.
    platform::Result<void> create_unnamed(const std::filesystem::path& folder);
    // Removes whatever file or link is at `path` and gives the unnamed file
    // that name (before finish).
    platform::Result<void> name_fresh(const std::filesystem::path& path);
    // The device and inode of the open file.
    platform::FileIdentity identity() const;
    platform::Result<void> write(std::span<const uint8_t> bytes);
    // Appends `length` bytes of `from` starting at `offset`.
    platform::Result<void> copy_from(const FileReader& from, uint64_t offset, uint64_t length);
    // Closes, first flushing to the disk with `sync`; the first error.
    platform::Result<void> finish(bool sync);

private:
    int fd_ = -1;
};

// Flushes a folder's entries (a rename inside it) to the disk; best effort.
void sync_folder(const std::filesystem::path& folder);

}  // namespace tarvo
