// The page document and the logo compiled into the program.
#pragma once

#include <string_view>

namespace tarvo {

// The embedded page (UTF-8 HTML).
std::string_view embedded_page();

// The logo, PNG bytes; also the window icon.
std::string_view embedded_logo();

}  // namespace tarvo
