// Giving a finished file its final name without ever replacing a file that
// already carries that name.
#pragma once

#include <filesystem>
#include <system_error>

namespace tarvo::platform {

// Renames `from` to `to` in one step, failing (file_exists) when `to` exists.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarvo::platform
