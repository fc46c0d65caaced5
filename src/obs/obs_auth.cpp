/*
 * Computes obs-websocket's authentication answer by chaining two SHA-256 digests, each turned into
 * base64 text.
 */
#include "obs/obs_auth.h"

#include <openssl/sha.h>

#include "base/base64.h"

namespace tarvo {

std::string sha256_base64(std::string_view input) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string obs_auth_string(std::string_view password, std::string_view salt, std::string_view challenge) {
    // The challenge is appended to the base64 text of the first digest, not to its raw bytes.
    std::string secret = sha256_base64(std::string(password) + std::string(salt));
    return sha256_base64(secret + std::string(challenge));
}

}  // namespace tarvo
