// UTF-8 checks.
#pragma once

#include <string_view>

namespace tarvo {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace tarvo
