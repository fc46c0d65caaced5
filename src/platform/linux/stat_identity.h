// What a stat of a file says of its identity: the device and inode that tell
// one file from any other, and its size when it is a regular file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "platform/file_reserve.h"

namespace tarvo::platform {

inline FileIdentity identity_of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The file's identity and size; none when it is not a regular file.
inline std::optional<RegularFile> regular_file_of(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return RegularFile{identity_of(st), static_cast<uint64_t>(st.st_size)};
}

}  // namespace tarvo::platform
