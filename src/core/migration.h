// Taking over an installation of the previous product, Tarvo Clipper.
#pragma once

#include <filesystem>
#include <system_error>

namespace tarvo {

// Once, when the previous product's data folder ("TarvoClipper" beside ours)
// holds a config.json and ours does not: copies its data (not its web view
// cache), renames its "Tarvo Clipper" clips folders to "Tarvo Studio",
// points the library's clip paths at the renamed folders and takes over its
// autostart entry. Reports only through log lines.
void migrate_previous_install();

// Copies the folder src into dst (created with its parents), sub-folders
// recursively; an existing file is overwritten. Stops at the first error and
// returns it; what was copied before stays.
std::error_code copy_dir_all(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace tarvo
