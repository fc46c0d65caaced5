// Giving a finished file its final name without ever replacing a file that
// already carries that name.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace tarvo::platform {

// Renames `from` to `to` in one step, failing (kind Exists) when `to` exists.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarvo::platform
