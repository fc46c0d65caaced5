// A stand-in for the per-user key store while fuzzing: sealing is a marked
// copy, so secrets read and write the way they do with a key at hand.
#include "platform/data_protection.h"

namespace tarvo::platform {

namespace {
constexpr std::string_view kMark = "\x01" "FZ";
}

std::optional<std::string> protect(std::string_view plain) { return std::string(kMark) + std::string(plain); }

std::optional<std::string> unprotect(std::string_view sealed) {
    if (!looks_protected(sealed)) return std::nullopt;
    return std::string(sealed.substr(kMark.size()));
}

bool looks_protected(std::string_view bytes) { return bytes.starts_with(kMark); }

void set_key_store(KeyStore) {}

KeyAvailability fetch_key(std::chrono::milliseconds) { return KeyAvailability::Ready; }

std::optional<KeyPlace> current_key_place() { return KeyPlace::File; }

}  // namespace tarvo::platform
