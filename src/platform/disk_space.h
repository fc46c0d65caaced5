// How much a file system can still take.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarvo::platform {

// The bytes that a new file in `folder` can still take on its file system
// (what an ordinary user may use); nothing when the folder cannot be asked.
std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& folder);
// The same for the file system of an open file, asked through its handle.
std::optional<uint64_t> free_disk_bytes_of_open_file(int native_handle);

}  // namespace tarvo::platform
