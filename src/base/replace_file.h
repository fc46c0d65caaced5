// Replacing a file whole without ever leaving it torn.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Writes the bytes to tmp (created or truncated), flushes them to the disk,
// then renames tmp over target. On failure target is unchanged and the
// result is the cause, "{system message} (os error {code})".
std::optional<std::string> replace_file(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                        std::string_view bytes);

// "{system message} (os error {code})" for an errno value.
std::string os_error_text(int code);

}  // namespace tarvo
