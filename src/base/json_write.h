// Writing JSON text by hand, for files whose exact bytes matter.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// Appends the text as a JSON string: quotes, the short escapes for " \ and
// \b \f \n \r \t, \u00XX for the other control characters, every other byte
// as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tarvo
