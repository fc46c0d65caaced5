// obs-websocket 5's authentication string.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// Standard base64 (with "=" padding) of the SHA-256 digest of the bytes:
// always 44 characters.
std::string sha256_base64(std::string_view input);

// The answer to Hello's challenge: sha256_base64(sha256_base64(password +
// salt) + challenge).
std::string obs_auth_string(std::string_view password, std::string_view salt, std::string_view challenge);

}  // namespace tarvo
