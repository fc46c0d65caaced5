// Replacing a file in one step: the new content goes to a temporary sibling,
// is flushed to disk, and is then renamed over the target, so a reader never
// sees a torn file and a failed write leaves the target as it was.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace tarvo::platform {

// Writes bytes to temp (created afresh with the permission bits mode, owner
// only by default), flushes it to disk and renames it to target. On failure
// target keeps its old content and the error names the cause; the temp is
// removed (a process killed half-way may still leave one).
Result<void> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view bytes,
                          std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);

}  // namespace tarvo::platform
