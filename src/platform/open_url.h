// Opens an address with the system's default handler (the browser for web
// addresses, the file manager for a folder). Returns at once; a failure to
// open is ignored.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarvo {

void open_url(std::string_view address);

// What open_url() hands each address to. The desktop backend installs its
// own; until one is installed every address goes to the log. Tests install
// a recorder. Gives back the handler it replaces.
using OpenUrlHandler = std::function<void(const std::string& address)>;
OpenUrlHandler set_open_url_handler(OpenUrlHandler handler);

}  // namespace tarvo
