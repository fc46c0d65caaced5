// Decoding of one query value of a page address.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// '+' gives a space, "%" and two hexadecimal digits give that byte, any other
// "%" stays as it is; the bytes are then read as UTF-8 with each invalid
// sequence replaced by U+FFFD. Never fails.
std::string percent_decode(std::string_view text);

}  // namespace tarvo
