// Showing a file in the desktop's file manager.
#pragma once

#include <string_view>

namespace tarvo::platform {

// Opens the file manager on the file's folder with the file selected, or,
// when no file manager takes such a request, opens the folder with the
// desktop's default handler. Returns at once; failures are not reported.
// The path is passed as data, never through a shell.
void reveal_file(std::string_view path);

}  // namespace tarvo::platform
