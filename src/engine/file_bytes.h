// Whole-file reads and writes for the media files the engine rewrites, with
// the error code of the failing call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace tarvo {

// Reads the whole file into `out`.
std::error_code read_file_bytes(const std::filesystem::path& path, std::vector<uint8_t>& out);

// Creates or truncates `path` and writes the pieces one after the other; with
// `sync` the bytes reach the disk before it returns. A failure may leave a
// partly written file.
std::error_code write_file_bytes(const std::filesystem::path& path, std::span<const std::span<const uint8_t>> pieces,
                                 bool sync);

}  // namespace tarvo
