// Desktop Entry files (freedesktop.org): the Exec key's quoting, the string
// escapes of values, and the [Desktop Entry] group of a file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::platform {

// The Exec value that runs argv exactly: every argument double-quoted with
// " ` $ \ escaped, % written %%, then the string escapes of the file.
std::string desktop_exec_value(const std::vector<std::string>& argv);

// The arguments of an Exec value as the file stores it (the reverse of
// desktop_exec_value); nothing for an unterminated quote or no argument.
std::optional<std::vector<std::string>> parse_desktop_exec(std::string_view value);

// A whole entry of type Application that runs argv under the name.
std::string desktop_entry_text(std::string_view name, const std::vector<std::string>& argv);

// The keys of the [Desktop Entry] group with their raw values (localised keys
// included as written); nothing when the file has no such group.
std::optional<std::map<std::string, std::string>> desktop_entry_group(std::string_view text);

// True for an entry of type Application with a usable Exec that is not hidden.
bool desktop_entry_starts_program(std::string_view text);

}  // namespace tarvo::platform
