// Programs that start with the user's session, one entry per program id
// (e.g. "tarvo-studio").
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvo::platform {

// True when the entry id exists and would start a program, whatever program.
bool autostart_entry_present(std::string_view id);

// Writes the entry id (replacing any earlier one in one step) so that exe
// starts with the session under the display name. False when it could not.
bool write_autostart_entry(std::string_view id, std::string_view name, const std::filesystem::path& exe);

// Removes the entry id. False only when one remains.
bool remove_autostart_entry(std::string_view id);

// The full path of the running program file.
std::optional<std::filesystem::path> current_executable();

}  // namespace tarvo::platform
