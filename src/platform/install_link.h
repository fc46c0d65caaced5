// The link that names the installed copy in use, switched in one step, and
// the running program's own file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace tarvo::platform {

// Makes link a symbolic link to target (stored as given, usually a name
// relative to the link's folder) in one atomic step: a temporary sibling link
// is renamed over it, so link always names either the old or the new target.
// On failure link is unchanged.
Result<void> switch_link(const std::filesystem::path& link, const std::filesystem::path& target);

// Where link points, as stored; nothing when it is not a symbolic link.
std::optional<std::filesystem::path> read_link(const std::filesystem::path& link);

// The full path of the running program file; nothing when it cannot be had.
std::optional<std::filesystem::path> running_program();

}  // namespace tarvo::platform
