// Reading a small file (settings, scene, key) whole into memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarvo::platform {

// Every byte of a regular file (a link to one counts); nothing when there is
// no such file or it cannot be opened or read to its end.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tarvo::platform
