// Opens an address with the system's default handler (the browser for web
// addresses, the file manager for a folder). Returns at once; a failure to
// open is ignored.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarvo {

void open_url(std::string_view address);

// What open_url() hands each address to: by default the desktop's handler
// for the address (launch_default_uri). Tests install a recorder. Gives back
// the handler it replaces.
using OpenUrlHandler = std::function<void(const std::string& address)>;
OpenUrlHandler set_open_url_handler(OpenUrlHandler handler);

namespace platform {
// Hands the address to the desktop's default handler for its scheme, as
// data (never through a shell); failures are ignored.
void launch_default_uri(std::string_view uri);
}  // namespace platform

}  // namespace tarvo
