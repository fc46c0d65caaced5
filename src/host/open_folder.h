// Opening a local folder with the desktop's default handler (the file
// manager), as a file:// address.
#pragma once

#include <filesystem>
#include <string>

namespace tarvo {

// "file://" and the path, every byte other than letters, digits and
// "/-_.~" percent-encoded.
std::string file_uri(const std::filesystem::path& folder);

// Hands the folder's address to open_url(); a failure to open is ignored.
void open_folder(const std::filesystem::path& folder);

}  // namespace tarvo
