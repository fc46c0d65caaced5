// AES-256-GCM under a random 256-bit key of the user. The key lives in the
// Secret Service; when there is none, in $XDG_CONFIG_HOME/TarvoStudio/key
// (mode 0600, folder 0700), never beside the data it protects. A Secret
// Service that is there but does not answer is waited for in the background
// (its key is the one that opens what it sealed), never by the callers for
// longer than they ask.
// A seal is: version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
#include "platform/data_protection.h"

#include "base/base64.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/file_read.h"
#include "platform/file_replace.h"

namespace tarvo::platform {

namespace fs = std::filesystem;

namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kOverhead = 1 + kNonceSize + kTagSize;

using Key = std::array<unsigned char, kKeySize>;

const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "org.tarvo.Studio.UserKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}
constexpr const char* kPurpose = "settings";

// After a call that the Secret Service left without an answer, it is asked
// again no sooner than this.
constexpr std::chrono::seconds kAskAgainPause{2};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    KeyStore store = KeyStore::SecretService;
    bool loaded = false;           // the keys are decided (found, or none can be had)
    std::optional<Key> primary;    // protect uses it
    KeyPlace place = KeyPlace::File;
    std::optional<Key> secondary;  // unprotect also tries it
    bool asking = false;           // a search for the keys runs in the background
    bool create = false;           // searches make a key where none exists (a secret is to be sealed)
    uint64_t generation = 0;       // set_key_store makes a running search's result void
    std::chrono::steady_clock::time_point ask_again{};
};

State& state() {
    static State s;
    return s;
}

fs::path key_folder() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x) / "TarvoStudio";
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        if (passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
    }
    if (!home || !*home) return {};
    return fs::path(home) / ".config" / "TarvoStudio";
}

std::optional<Key> random_key() {
    Key k;
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return std::nullopt;
    return k;
}

// --- Secret Service -------------------------------------------------------

struct Lookup {
    bool answered = false;
    bool silent = false;  // the service did not answer in time (or left without answering)
    std::optional<Key> key;
};

// A call that got no answer, as opposed to a service that is missing or refused.
bool no_answer(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

std::optional<Key> decode_key_text(const char* text) {
    std::optional<std::string> raw = base64_decode(text);
    std::optional<Key> k;
    if (raw && raw->size() == kKeySize) {
        k.emplace();
        std::memcpy(k->data(), raw->data(), kKeySize);
    }
    return k;
}

Lookup secret_service_lookup() {
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
    Lookup r;
    if (error) {
        r.silent = no_answer(error);
        g_error_free(error);
        return r;
    }
    r.answered = true;
    if (text) {
        r.key = decode_key_text(text);
        secret_password_free(text);
    }
    return r;
}

// True when stored; `silent` tells a call left without an answer.
bool secret_service_store(const Key& key, bool& silent) {
    const std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Tarvo Studio", text.c_str(), nullptr,
                                             &error, "purpose", kPurpose, nullptr);
    silent = error && no_answer(error);
    if (error) g_error_free(error);
    return ok && !error;
}

// --- key file -------------------------------------------------------------

std::optional<Key> read_key_file(const fs::path& file) {
    auto bytes = read_whole_file(file);
    if (!bytes || bytes->size() != kKeySize) return std::nullopt;
    Key k;
    std::memcpy(k.data(), bytes->data(), kKeySize);
    std::error_code ec;
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
    return k;
}

bool prepare_key_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) return false;
    fs::permissions(folder, fs::perms::owner_all, ec);
    return !ec;
}

// Holds an exclusive lock while a key is chosen, so that two processes
// starting together agree on one key: in the session's runtime folder, which
// spans the session's Secret Service, else in the key folder.
class KeyLock {
public:
    explicit KeyLock(const fs::path& key_folder) {
        fs::path file;
        std::error_code ec;
        if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/' && fs::is_directory(r, ec))
            file = fs::path(r) / "tarvo-studio-key.lock";
        else if (!key_folder.empty())
            file = key_folder / "key.lock";
        else
            return;
        fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~KeyLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;

private:
    int fd_ = -1;
};

std::optional<Key> file_key_or_create(const fs::path& folder) {
    fs::path file = folder / "key";
    if (auto k = read_key_file(file)) return k;
    auto k = random_key();
    if (!k) return std::nullopt;
    std::string_view bytes(reinterpret_cast<const char*>(k->data()), k->size());
    if (!replace_file(file, folder / "key.tmp", bytes).ok()) return std::nullopt;
    return k;
}

// What a search for the keys found.
struct FoundKeys {
    bool silent = false;  // the Secret Service did not answer: nothing is decided
    std::optional<Key> primary;
    KeyPlace place = KeyPlace::File;
    std::optional<Key> secondary;
};

// Looks for the keys; with `create`, makes one where none exists yet (in the
// Secret Service when it answers, else in the key file). May wait long on a
// Secret Service that does not answer: never called with the state locked.
FoundKeys find_keys(KeyStore store, bool create) {
    FoundKeys out;
    fs::path folder = key_folder();
    bool folder_ok = !folder.empty() && (create ? prepare_key_folder(folder) : fs::is_directory(folder));
    KeyLock lock(folder_ok ? folder : fs::path());
    std::optional<Key> file_key = folder_ok ? read_key_file(folder / "key") : std::nullopt;

    if (store == KeyStore::SecretService) {
        Lookup found = secret_service_lookup();
        if (found.answered && !found.key) {
            if (!create) {
                // The service holds no key yet: it gets one when a secret is
                // first sealed. A key file kept from a time without it still opens.
                out.secondary = file_key;
                return out;
            }
            bool silent = false;
            if (auto fresh = random_key(); fresh && secret_service_store(*fresh, silent)) {
                // Another process may have stored its own key meanwhile: take what the service holds.
                found = secret_service_lookup();
            } else if (silent) {
                found.silent = true;
            }
        }
        if (found.key) {
            out.primary = found.key;
            out.place = KeyPlace::SecretService;
            out.secondary = file_key;
            return out;
        }
        if (found.silent) {
            // Not the same as no service at all: the key there is still to come.
            out.silent = true;
            return out;
        }
    }
    if (!folder_ok) return out;
    out.primary = file_key || !create ? file_key : file_key_or_create(folder);
    out.place = KeyPlace::File;
    return out;
}

// The body of the background search: its result counts only if no
// set_key_store came in between.
void search_keys(uint64_t generation, KeyStore store, bool create) {
    FoundKeys found = find_keys(store, create);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.generation != generation) return;
    s.asking = false;
    if (found.silent) {
        s.ask_again = std::chrono::steady_clock::now() + kAskAgainPause;
    } else {
        s.loaded = true;
        s.primary = found.primary;
        s.place = found.place;
        s.secondary = found.secondary;
    }
    s.changed.notify_all();
}

// Makes sure the keys are decided, waiting at most `wait`. With `create`, a
// key for sealing is made when the search found none.
KeyAvailability obtain_keys(std::chrono::milliseconds wait, bool create) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool create_asked = false;
    for (;;) {
        if (s.loaded && create && !s.primary && !create_asked) {
            // Found none so far: search again, this time making one.
            create_asked = true;
            s.create = true;
            s.loaded = false;
            s.ask_again = {};
        }
        if (s.loaded) {
            const bool usable = create ? s.primary.has_value() : s.primary || s.secondary;
            return usable ? KeyAvailability::Ready : KeyAvailability::Unavailable;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!s.asking && now >= s.ask_again) {
            s.asking = true;
            // Detached: a service that never answers keeps only this thread.
            std::thread(search_keys, s.generation, s.store, s.create).detach();
        }
        if (now >= deadline) return KeyAvailability::Waiting;
        s.changed.wait_until(lock, s.asking ? deadline : std::min(deadline, s.ask_again));
    }
}

// The keys to open with, primary first; empty when none is at hand within `wait`.
std::vector<Key> opening_keys(std::chrono::milliseconds wait) {
    (void)obtain_keys(wait, false);
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<Key> out;
    if (!s.loaded) return out;
    if (s.primary) out.push_back(*s.primary);
    if (s.secondary && s.secondary != s.primary) out.push_back(*s.secondary);
    return out;
}

// The key to seal with, made when there is none yet; nothing when none can
// be had within `wait`.
std::optional<Key> sealing_key(std::chrono::milliseconds wait) {
    (void)obtain_keys(wait, true);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.loaded) return std::nullopt;
    return s.primary;
}

// --- AES-256-GCM ------------------------------------------------------------

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<std::string> seal(const Key& key, std::string_view plain) {
    std::string out(kOverhead + plain.size(), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = kVersion;
    unsigned char* nonce = bytes + 1;
    unsigned char* body = nonce + kNonceSize;
    unsigned char* tag = body + plain.size();
    if (RAND_bytes(nonce, kNonceSize) != 1) return std::nullopt;
    CipherCtx c;
    int len = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) return std::nullopt;
    if (!plain.empty() && EVP_EncryptUpdate(c.ctx, body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                            static_cast<int>(plain.size())) != 1)
        return std::nullopt;
    if (EVP_EncryptFinal_ex(c.ctx, body + len, &len) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) return std::nullopt;
    return out;
}

std::optional<std::string> open_with(const Key& key, std::string_view sealed) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    const unsigned char* nonce = bytes + 1;
    const unsigned char* body = nonce + kNonceSize;
    size_t body_size = sealed.size() - kOverhead;
    const unsigned char* tag = body + body_size;
    std::string out(body_size, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    CipherCtx c;
    int len = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) return std::nullopt;
    if (body_size > 0 && EVP_DecryptUpdate(c.ctx, dst, &len, body, static_cast<int>(body_size)) != 1) return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<unsigned char*>(tag)) != 1)
        return std::nullopt;
    if (EVP_DecryptFinal_ex(c.ctx, dst + len, &len) != 1) return std::nullopt;
    return out;
}

}  // namespace

bool looks_protected(std::string_view bytes) {
    return bytes.size() >= kOverhead && static_cast<unsigned char>(bytes[0]) == kVersion;
}

KeyAvailability fetch_key(std::chrono::milliseconds wait) { return obtain_keys(wait, false); }

std::optional<std::string> protect(std::string_view plain) {
    auto key = sealing_key(kKeyCallWait);
    if (!key) return std::nullopt;
    return seal(*key, plain);
}

std::optional<std::string> unprotect(std::string_view sealed) {
    if (!looks_protected(sealed)) return std::nullopt;
    for (const Key& k : opening_keys(kKeyCallWait)) {
        if (auto plain = open_with(k, sealed)) return plain;
    }
    return std::nullopt;
}

void set_key_store(KeyStore store) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.store = store;
    s.loaded = false;
    s.primary.reset();
    s.secondary.reset();
    s.asking = false;
    s.create = false;
    s.ask_again = {};
    ++s.generation;
    s.changed.notify_all();
}

std::optional<KeyPlace> current_key_place() {
    (void)obtain_keys(kKeyCallWait, false);
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.loaded || !s.primary) return std::nullopt;
    return s.place;
}

}  // namespace tarvo::platform
