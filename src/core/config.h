// The settings record and config.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"

namespace tarvo {

struct Config {
    std::string token;
    std::string steamid;
    std::string name;
    std::string hotkey = "F9";
    bool auto_kill = true;
    std::optional<uint16_t> obs_port;
    std::optional<std::string> obs_password;
    std::string game_process = "skarnel";
    bool initialized = false;
    std::string engine = "auto";
    bool mic = true;
    uint32_t fps = 60;
    uint32_t bitrate_kbps = 10000;
    uint32_t max_height = 1080;
    uint32_t clip_seconds = 30;
    std::string perf = "max";
    bool overlay = true;
    bool auto_upload = true;
    std::string stream_quality = "720p60";
    uint32_t stream_delay = 0;
    bool share_sessions = false;
    bool reminders = true;

    // Not a field of the file: the stored (protected) token and OBS password
    // read from config.json while the user key was not at hand yet (the
    // keyring had not answered). They are written back as they stand until
    // the key comes (open_sealed_secrets) or a new value replaces them.
    struct Sealed {
        std::string token;
        std::optional<std::string> obs_password;
        bool operator==(const Sealed&) const = default;
    } sealed;

    bool operator==(const Config&) const = default;
};

// Every field at its default; obs_port and obs_password absent.
Config default_config();

// Reads the text of config.json strictly (RFC 8259, no byte-order mark, each
// field's key at most once, exact types, or the positional array form).
// token and obs_password that open as protected values are opened; any other
// value of theirs is taken as it is. Nothing when the text is not valid.
std::optional<Config> parse_config(std::string_view text);

// The text of config.json for the record: indented, every key in declared
// order, secrets protected for the current user. Nothing when a secret could
// not be protected (a secret is never written in the clear).
std::optional<std::string> config_file_text(const Config& config);

// config.json of the data folder, or the defaults when it is missing or not
// valid. An invalid file is left in place and kept as config.json.bad by the
// first save that replaces it. Protected secrets wait at most
// kSecretsLoadWait for the user key; without it they stay sealed (the
// account counts as unlinked meanwhile) and the log says so.
inline constexpr std::chrono::milliseconds kSecretsLoadWait{2000};
Config load_config();

// Opens the secrets that load_config had to leave sealed, once the user key
// is at hand (it does not wait for it): the token goes in only while no
// other token was set meanwhile, likewise the OBS password. True when a
// sealed secret was dealt with.
bool open_sealed_secrets(Config& config);

// Writes the record to config.json through config.tmp and a rename. Failures
// leave config.json as it was and are not reported to the caller. Protecting
// the secrets may wait on the keyring (a prompt, a service that does not
// answer) and the write on the disk: never call it under the SharedConfig lock.
void save_config(const Config& config);

// The one Config of the process behind one (non re-entrant) lock. Holders lock
// it only to copy fields out or to change fields; saving happens after the
// lock is released (save_shared_config).
using SharedConfig = Guarded<Config>;

// Saves the shared record as it stands now. The caller must not hold its
// lock: the record is copied under the lock, which is released before the
// copy is stored. Saves of one record never overlap and the file ends with
// the latest state: when a save of this record is already running in another
// thread, the call only marks it for one more turn and returns at once, so a
// save stuck on the keyring holds up no other thread.
void save_shared_config(SharedConfig& shared);

// The same save run on a short-lived thread of its own: for the UI thread,
// which must never wait on the keyring or the disk.
void save_shared_config_in_background(std::shared_ptr<Guarded<Config>> shared);

// Waits until no save of the record is running or pending (at most `limit`);
// false when the limit passed first. For the one caller that needs the file
// written before it goes on: a restart into a new process.
bool wait_config_saved(SharedConfig& shared, std::chrono::milliseconds limit);

// Waits until no save of any record runs, at most `limit`; false on time-out.
bool wait_config_saves(std::chrono::milliseconds limit);

// Copies into `into` each field whose value differs between `before` and
// `after`: a change made on a copy, put back without undoing what other
// threads changed in other fields meanwhile.
void merge_changed_fields(Config& into, const Config& before, const Config& after);

using SharedConfigPtr = std::shared_ptr<SharedConfig>;

}  // namespace tarvo
