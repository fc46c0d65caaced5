// The text of a file-system or system error.
#pragma once

#include <string>
#include <system_error>

namespace tarvo {

// "{system message} (os error {code})" for an errno value. It is written
// when no descriptor is left (EMFILE) among others; the undefined-behaviour
// sanitizer's check of the category's dynamic type needs a descriptor of its
// own to look at memory, and takes the call for a fault without one.
#if defined(__clang__)
__attribute__((no_sanitize("vptr")))
#endif
inline std::string os_error_text(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tarvo
