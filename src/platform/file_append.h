// Appending whole lines to a shared text file.
#pragma once

#include <filesystem>
#include <string_view>

namespace tarvo::platform {

// Appends the text in one write to the file (created 0600 when missing), so
// lines of other processes appending to the same file never interleave
// with it. The file is opened for each line and closed after it; one
// descriptor is kept in reserve and given up for the line when the process
// has none left, so a process out of descriptors still writes there. False
// when the file cannot be opened or written.
bool append_to_file(const std::filesystem::path& file, std::string_view text);

}  // namespace tarvo::platform
