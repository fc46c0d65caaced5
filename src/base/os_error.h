// The text of a file-system or system error.
#pragma once

#include <string>
#include <system_error>

namespace tarvo {

// "{system message} (os error {code})" for an errno value.
inline std::string os_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tarvo
