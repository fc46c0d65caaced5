// Per-user data protection: bytes sealed so that only the current user can
// open them again, and never with anything kept beside the sealed bytes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::platform {

// The user key is looked up once per process, when something sealed is to
// be opened or something is to be sealed; it is made only when a secret is
// first sealed and no key exists yet. A Secret Service that does not answer
// holds up no caller for long: each call waits for it at most a bounded
// time, while it is asked on in the background (and asked again after a
// pause when its call fails for want of an answer).
enum class KeyAvailability {
    Ready,        // a key is at hand
    Waiting,      // the Secret Service has not answered yet
    Unavailable,  // no key exists (or none can be had)
};
// Looks the key up, waiting at most `wait` for it; never makes one.
KeyAvailability fetch_key(std::chrono::milliseconds wait);

// How long protect and unprotect wait for a key that is not at hand yet.
inline constexpr std::chrono::milliseconds kKeyCallWait{10'000};

// Seals bytes for the current user, making the user key when there is none
// yet. Nothing when no user key can be had (or the Secret Service has not
// answered within kKeyCallWait).
std::optional<std::string> protect(std::string_view plain);

// Opens bytes sealed by protect for the current user. Nothing for bytes that
// are not such a seal, were altered, or belong to another key (or when the
// key is not at hand within kKeyCallWait).
std::optional<std::string> unprotect(std::string_view sealed);

// True when the bytes have the outward form of a seal (whether or not they open).
bool looks_protected(std::string_view bytes);

// Where the user key is kept. SecretService: the desktop's Secret Service,
// with a file readable only by the user as the fallback when none answers.
// FileOnly: the file alone (for machines and tests without a Secret Service).
enum class KeyStore { SecretService, FileOnly };
// Chooses the store and forgets the key that this process has read so far.
void set_key_store(KeyStore store);
// Where the key that protect uses now was found or created; nothing when
// there is none (yet).
enum class KeyPlace { SecretService, File };
std::optional<KeyPlace> current_key_place();

}  // namespace tarvo::platform
