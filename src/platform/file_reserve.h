// Reserving a name with an empty file whose identity is known before the
// name appears, so that whoever records the reservation can tell later that
// the file under the name is still the one it made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/result.h"

namespace tarvo::platform {

// Which file a name leads to: its device and inode numbers.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// An empty file of `folder`'s file system that has no name yet.
class UnnamedFile {
public:
    // An error when the folder cannot hold one (among others, on a file
    // system that cannot make a file without a name).
    static Result<std::unique_ptr<UnnamedFile>> create(const std::filesystem::path& folder);
    virtual ~UnnamedFile() = default;
    virtual FileIdentity identity() const = 0;
    // Gives the file the name `path` (in the folder it was made for); an
    // Exists error when the name is taken. Once only.
    virtual Result<void> name_as(const std::filesystem::path& path) = 0;
};

// The identity and size of the regular file at `path` (a link is not
// followed); none when no regular file is there.
struct RegularFile {
    FileIdentity identity;
    uint64_t size = 0;
};
std::optional<RegularFile> regular_file_at(const std::filesystem::path& path);

}  // namespace tarvo::platform
