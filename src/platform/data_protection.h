// Per-user data protection: bytes sealed so that only the current user can
// open them again, and never with anything kept beside the sealed bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::platform {

// Seals bytes for the current user. Nothing when no user key can be had.
std::optional<std::string> protect(std::string_view plain);

// Opens bytes sealed by protect for the current user. Nothing for bytes that
// are not such a seal, were altered, or belong to another key.
std::optional<std::string> unprotect(std::string_view sealed);

// True when the bytes have the outward form of a seal (whether or not they open).
bool looks_protected(std::string_view bytes);

// Where the user key is kept. SecretService: the desktop's Secret Service,
// with a file readable only by the user as the fallback when none answers.
// FileOnly: the file alone (for machines and tests without a Secret Service).
enum class KeyStore { SecretService, FileOnly };
// Chooses the store and forgets the key that this process has read so far.
void set_key_store(KeyStore store);
// Where the key that protect uses now was found or created; nothing when no
// key could be had.
enum class KeyPlace { SecretService, File };
std::optional<KeyPlace> current_key_place();

}  // namespace tarvo::platform
