// A small file system of its own for the disk-full tests: a tmpfs of a fixed
// size mounted on a fresh temporary folder, and a filler file that leaves
// exactly as many bytes free as a test asks for. Mounting needs root; a user
// without it gets a private user and mount namespace for the process first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarvo::test {

class SmallDisk {
public:
    explicit SmallDisk(uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Empty when the file system is mounted, else why it is not.
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& p) const { return path_ / p; }

    // Bytes that a new file can still take.
    uint64_t free_bytes() const;
    // Grows the filler file until only `bytes` (rounded down to whole pages) stay free.
    void leave_free(uint64_t bytes);
    // Removes the filler file: the space it took is free again.
    void release();
    // Mounts the file system again read-only, or writable again; false when refused.
    bool set_read_only(bool read_only);

private:
    std::filesystem::path path_;
    std::filesystem::path filler_;
    std::string error_;
    bool mounted_ = false;
};

}  // namespace tarvo::test
