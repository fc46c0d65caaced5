// Standard base64 (RFC 4648 alphabet with "=" padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

std::string base64_encode(std::string_view bytes);
// Strict: only the standard alphabet, length a multiple of 4, padding only at
// the end and unused bits zero. Nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tarvo
