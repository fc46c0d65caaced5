// A file opened once for reading and judged through that descriptor, never
// again by its path: what the file is (kind, owner, links, size, time) comes
// from the open descriptor, and its bytes are read from it at given offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/result.h"

namespace tarvo::platform {

// What the system says of one file: enough to tell whether it is still the
// same file with the same content length and time.
struct FileState {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;  // last change of the content, since the epoch
    uint64_t links = 0;       // names the file has (hard links)
    uint32_t owner = 0;       // user id
    bool regular = false;     // a regular file (not a folder, device, pipe, socket or link)

    bool operator==(const FileState&) const = default;
};

class OpenedFile {
public:
    // Opens `path` for reading without following a link on the way: a link
    // anywhere in the path (the file itself or one of its folders) makes
    // the open fail. A pipe or device is opened without waiting for a peer.
    static Result<OpenedFile> open_no_links(const std::filesystem::path& path);

    OpenedFile(OpenedFile&& other) noexcept;
    OpenedFile& operator=(OpenedFile&& other) noexcept;
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();

    // What the system says of the open file now.
    Result<FileState> state() const;
    // Up to out.size() bytes from `offset`; fewer only at the end of the file.
    Result<size_t> read_at(uint64_t offset, std::span<char> out) const;
    // The system's handle, for the backends that read through it.
    int native_handle() const { return fd_; }

private:
    explicit OpenedFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The identity of what `path` names now, the last name not followed (a link
// is a link, not a regular file).
Result<FileState> path_state(const std::filesystem::path& path);

}  // namespace tarvo::platform
