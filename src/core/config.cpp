#include "core/config.h"

#include "base/json_write.h"
#include "base/utf8_text.h"

#include <array>
#include <bitset>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_input.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/data_protection.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"

namespace tarvo {

namespace fs = std::filesystem;

Config default_config() { return Config{}; }

namespace {

using Member = std::variant<std::string Config::*, bool Config::*, uint32_t Config::*, std::optional<uint16_t> Config::*,
                            std::optional<std::string> Config::*>;

struct Field {
    std::string_view key;
    Member member;
};

// The fields in their declared order, which is also the order of the file.
const std::array<Field, 22> kFields = {{
    {"token", &Config::token},
    {"steamid", &Config::steamid},
    {"name", &Config::name},
    {"hotkey", &Config::hotkey},
    {"auto_kill", &Config::auto_kill},
    {"obs_port", &Config::obs_port},
    {"obs_password", &Config::obs_password},
    {"game_process", &Config::game_process},
    {"initialized", &Config::initialized},
    {"engine", &Config::engine},
    {"mic", &Config::mic},
    {"fps", &Config::fps},
    {"bitrate_kbps", &Config::bitrate_kbps},
    {"max_height", &Config::max_height},
    {"clip_seconds", &Config::clip_seconds},
    {"perf", &Config::perf},
    {"overlay", &Config::overlay},
    {"auto_upload", &Config::auto_upload},
    {"stream_quality", &Config::stream_quality},
    {"stream_delay", &Config::stream_delay},
    {"share_sessions", &Config::share_sessions},
    {"reminders", &Config::reminders},
}};

int field_index(std::string_view key) {
    for (size_t i = 0; i < kFields.size(); ++i)
        if (kFields[i].key == key) return static_cast<int>(i);
    return -1;
}

// --- reading ------------------------------------------------------------------

// One JSON scalar as the reader met it.
struct Scalar {
    enum Kind { Null, Bool, Signed, Unsigned, Float, String } kind = Null;
    bool b = false;
    uint64_t u = 0;
    std::string s;
};

bool assign(Config& c, const Field& f, Scalar& v) {
    return std::visit(
        [&](auto member) -> bool {
            using T = std::remove_reference_t<decltype(c.*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
                if (v.kind != Scalar::String) return false;
                c.*member = std::move(v.s);
            } else if constexpr (std::is_same_v<T, bool>) {
                if (v.kind != Scalar::Bool) return false;
                c.*member = v.b;
            } else if constexpr (std::is_same_v<T, uint32_t>) {
                if (v.kind != Scalar::Unsigned || v.u > 0xFFFFFFFFu) return false;
                c.*member = static_cast<uint32_t>(v.u);
            } else if constexpr (std::is_same_v<T, std::optional<uint16_t>>) {
                if (v.kind == Scalar::Null) c.*member = std::nullopt;
                else if (v.kind == Scalar::Unsigned && v.u <= 0xFFFF) c.*member = static_cast<uint16_t>(v.u);
                else return false;
            } else {
                if (v.kind == Scalar::Null) c.*member = std::nullopt;
                else if (v.kind == Scalar::String) c.*member = std::move(v.s);
                else return false;
            }
            return true;
        },
        f.member);
}

// A SAX reader that fills a Config from an object (by key) or an array (by
// position) and skips the values of unknown keys whatever their shape.
class ConfigReader {
public:
    explicit ConfigReader(Config& c) : config_(c) {}

    bool null() { return scalar({Scalar::Null, false, 0, {}}); }
    bool boolean(bool b) { return scalar({Scalar::Bool, b, 0, {}}); }
    bool number_integer(int64_t) { return scalar({Scalar::Signed, false, 0, {}}); }
    bool number_unsigned(uint64_t u) { return scalar({Scalar::Unsigned, false, u, {}}); }
    bool number_float(double, const std::string&) { return scalar({Scalar::Float, false, 0, {}}); }
    bool string(std::string& s) { return scalar({Scalar::String, false, 0, std::move(s)}); }
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(size_t) { return open(Mode::Object); }
    bool start_array(size_t) { return open(Mode::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        if (depth_ != 1) return true;
        current_ = field_index(k);
        if (current_ < 0) return true;
        if (seen_[current_]) return false;  // a field given twice
        seen_[current_] = true;
        return true;
    }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Mode { None, Object, Array };

    // The field that a value at the top level of the record goes to; -1 to skip it.
    // Fails (nullopt) for an array element past the last field.
    std::optional<int> target() {
        if (mode_ == Mode::Object) return current_;
        if (next_ >= static_cast<int>(kFields.size())) return std::nullopt;
        return next_++;
    }

    bool scalar(Scalar v) {
        if (depth_ == 0) return false;  // the record must be an object or an array
        if (depth_ > 1) return true;
        auto t = target();
        if (!t) return false;
        return *t < 0 || assign(config_, kFields[*t], v);
    }

    bool open(Mode m) {
        if (depth_ == 0) {
            mode_ = m;
            depth_ = 1;
            return true;
        }
        if (depth_ == 1) {
            auto t = target();
            if (!t || *t >= 0) return false;  // no field holds an object or an array
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    Config& config_;
    Mode mode_ = Mode::None;
    int depth_ = 0;
    int current_ = -1;
    int next_ = 0;
    std::bitset<22> seen_;
};

// Whether a stored secret has the protected form.
bool is_sealed(const std::string& stored) {
    if (stored.empty()) return false;
    auto raw = base64_decode(stored);
    return raw && platform::looks_protected(*raw);
}

// A stored secret: the protected form opens to its text; anything else (a
// value typed in by hand) is the text itself. Nothing while the protected
// form waits for a key that is not at hand yet.
std::optional<std::string> open_secret(std::string stored) {
    if (!is_sealed(stored)) return stored;
    if (platform::fetch_key(std::chrono::milliseconds(0)) == platform::KeyAvailability::Waiting) return std::nullopt;
    auto plain = platform::unprotect(*base64_decode(stored));
    if (!plain || !is_valid_utf8(*plain)) return stored;
    return *plain;
}

// --- writing ------------------------------------------------------------------

// The stored form of a secret, or nothing when it cannot be protected. A value
// that already is a protected value this user cannot open (its key is away for
// now) is kept as it is rather than wrapped a second time.
std::optional<std::string> seal_secret(const std::string& plain) {
    if (auto raw = base64_decode(plain); raw && platform::looks_protected(*raw) && !platform::unprotect(*raw))
        return plain;
    auto sealed = platform::protect(plain);
    if (!sealed) return std::nullopt;
    return base64_encode(*sealed);
}

bool is_secret(const Field& f) { return f.key == "token" || f.key == "obs_password"; }

// --- the file -----------------------------------------------------------------

std::mutex g_bad_mutex;
std::optional<fs::path> g_unreadable;  // an invalid config.json not yet kept aside

}  // namespace

std::optional<Config> parse_config(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;  // the reader would skip it silently
    Config c = default_config();
    ConfigReader reader(c);
    if (!read_json_events(text, reader)) return std::nullopt;
    if (auto token = open_secret(c.token)) {
        c.token = std::move(*token);
    } else {
        c.sealed.token = std::move(c.token);
        c.token.clear();
    }
    if (c.obs_password) {
        if (auto password = open_secret(*c.obs_password)) {
            c.obs_password = std::move(*password);
        } else {
            c.sealed.obs_password = std::move(c.obs_password);
            c.obs_password.reset();
        }
    }
    return c;
}

std::optional<std::string> config_file_text(const Config& config) {
    std::string out = "{\n";
    for (size_t i = 0; i < kFields.size(); ++i) {
        const Field& f = kFields[i];
        out += "  ";
        append_json_string(out, f.key);
        out += ": ";
        bool ok = std::visit(
            [&](auto member) -> bool {
                const auto& v = config.*member;
                using T = std::remove_cvref_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>) {
                    out += v ? "true" : "false";
                } else if constexpr (std::is_same_v<T, uint32_t>) {
                    out += std::to_string(v);
                } else if constexpr (std::is_same_v<T, std::optional<uint16_t>>) {
                    out += v ? std::to_string(*v) : "null";
                } else {
                    const std::string* text = nullptr;
                    if constexpr (std::is_same_v<T, std::string>) text = &v;
                    else if (v) text = &*v;
                    // A secret still sealed goes back as it was read.
                    const std::string* still_sealed = nullptr;
                    if (f.key == "token" && text && text->empty() && !config.sealed.token.empty())
                        still_sealed = &config.sealed.token;
                    if (f.key == "obs_password" && !text && config.sealed.obs_password)
                        still_sealed = &*config.sealed.obs_password;
                    if (still_sealed) {
                        append_json_string(out, *still_sealed);
                        return true;
                    }
                    if (!text) {
                        out += "null";
                    } else if (is_secret(f) && !(f.key == "token" && text->empty())) {
                        auto stored = seal_secret(*text);
                        if (!stored) return false;
                        append_json_string(out, *stored);
                    } else {
                        append_json_string(out, *text);
                    }
                }
                return true;
            },
            f.member);
        if (!ok) return std::nullopt;
        out += i + 1 < kFields.size() ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

bool open_sealed_secrets(Config& config) {
    if (config.sealed == Config::Sealed{}) return false;
    if (platform::fetch_key(std::chrono::milliseconds(0)) == platform::KeyAvailability::Waiting) return false;
    if (!config.sealed.token.empty()) {
        auto token = open_secret(config.sealed.token);
        if (token && config.token.empty()) config.token = std::move(*token);
        config.sealed.token.clear();
    }
    if (config.sealed.obs_password) {
        auto password = open_secret(*config.sealed.obs_password);
        if (password && !config.obs_password) config.obs_password = std::move(*password);
        config.sealed.obs_password.reset();
    }
    return true;
}

Config load_config() {
    fs::path file = data_dir() / "config.json";
    auto text = platform::read_whole_file(file);
    if (!text) return default_config();
    if (is_valid_utf8(*text)) {
        if (auto c = parse_config(*text)) {
            if (c->sealed == Config::Sealed{}) return *c;
            // The key is asked for once, for a bounded time: the program
            // starts without the secrets rather than wait on the keyring.
            if (platform::fetch_key(kSecretsLoadWait) != platform::KeyAvailability::Waiting) {
                open_sealed_secrets(*c);
            } else {
                write_log(c->sealed.token.empty()
                              ? "Trousseau de clés sans réponse : mot de passe d'OBS lu plus tard"
                              : "Trousseau de clés sans réponse : démarrage sans le compte lié, nouvel essai en arrière-plan");
            }
            return *c;
        }
    }
    std::lock_guard lock(g_bad_mutex);
    g_unreadable = file;
    return default_config();
}

void save_config(const Config& config) {
    auto text = config_file_text(config);
    if (!text) {
        write_log("Réglages non enregistrés : protection des secrets impossible");
        return;
    }
    fs::path dir = data_dir();
    fs::path target = dir / "config.json";
    {
        std::lock_guard lock(g_bad_mutex);
        std::error_code ec;
        if (g_unreadable == target) {
            if (fs::exists(target, ec)) {
                fs::path bad = dir / "config.json.bad";
                fs::copy_file(target, bad, fs::copy_options::overwrite_existing, ec);
                if (ec) {
                    // Replacing the only copy would lose what the user may still want back.
                    write_log("Réglages illisibles : copie impossible dans " + bad.string() + " (" + ec.message() + ")");
                    return;
                }
                fs::permissions(bad, fs::perms::owner_read | fs::perms::owner_write, ec);
                write_log("Réglages illisibles : copie gardée dans " + bad.string());
            }
            g_unreadable.reset();
        }
    }
    (void)platform::replace_file(target, dir / "config.tmp", *text);
}

namespace {

// The records being saved and those asked for one more save meanwhile.
struct SaveTurns {
    std::mutex mutex;
    std::condition_variable done;
    std::set<const SharedConfig*> running;
    std::set<const SharedConfig*> again;
};

SaveTurns& save_turns() {
    static SaveTurns* turns = new SaveTurns;  // outlives the saves still running at exit
    return *turns;
}

}  // namespace

namespace {

// Takes the record's turn to save; false when a save of it already runs,
// which is then marked for one more turn.
bool claim_save(SharedConfig& shared) {
    SaveTurns& t = save_turns();
    std::lock_guard lock(t.mutex);
    if (t.running.contains(&shared)) {
        t.again.insert(&shared);
        return false;
    }
    t.running.insert(&shared);
    return true;
}

// Saves the record until no more turn was asked for meanwhile.
void run_saves(SharedConfig& shared) {
    SaveTurns& t = save_turns();
    for (;;) {
        save_config(shared.snapshot());
        std::lock_guard lock(t.mutex);
        if (t.again.erase(&shared) == 0) {
            t.running.erase(&shared);
            t.done.notify_all();
            return;
        }
    }
}

}  // namespace

void save_shared_config(SharedConfig& shared) {
    if (claim_save(shared)) run_saves(shared);
}

void save_shared_config_in_background(SharedConfigPtr shared) {
    if (!shared || !claim_save(*shared)) return;
    std::thread([shared = std::move(shared)] { run_saves(*shared); }).detach();
}

bool wait_config_saved(SharedConfig& shared, std::chrono::milliseconds limit) {
    SaveTurns& t = save_turns();
    std::unique_lock lock(t.mutex);
    return t.done.wait_for(lock, limit, [&] { return !t.running.contains(&shared); });
}

bool wait_config_saves(std::chrono::milliseconds limit) {
    SaveTurns& t = save_turns();
    std::unique_lock lock(t.mutex);
    return t.done.wait_for(lock, limit, [&] { return t.running.empty(); });
}

void merge_changed_fields(Config& into, const Config& before, const Config& after) {
    for (const Field& f : kFields) {
        std::visit(
            [&](auto member) {
                if (!(before.*member == after.*member)) into.*member = after.*member;
            },
            f.member);
    }
}

}  // namespace tarvo
