/*
 * Finds obs-websocket's settings: the plugin's config.json and OBS's global.ini, under the XDG
 * config folder (or HOME/.config) and under the Flatpak folder. read_obs_settings takes the first
 * file that exists in that order. A plugin JSON always ends the search, even when it cannot be
 * read, while a global.ini counts only when it has an [OBSWebSocket] section. apply_obs_overrides
 * then lets this program's own configuration replace the port and the password.
 */
#include "obs/obs_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "base/json_input.h"
#include "base/json_read.h"
#include "platform/file_read.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

std::optional<uint16_t> port_number(uint64_t n) {
    // For example, 70000 gives no port.
    if (n > UINT16_MAX) return std::nullopt;  // no port at all, rather than a wrapped one
    return static_cast<uint16_t>(n);
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// OBS writes "true" and "false"; its own reader also takes 1 and 0.
std::optional<bool> ini_bool(std::string_view value) {
    std::string v = lower(value);
    if (v == "true" || v == "1") return true;
    if (v == "false" || v == "0") return false;
    return std::nullopt;
}

std::optional<uint16_t> ini_port(std::string_view value) {
    // More than five digits are refused before any arithmetic, so n cannot overflow; "65536" still
    // passes this check and is then refused by port_number.
    if (value.empty() || value.size() > 5) return std::nullopt;
    uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return port_number(n);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    // Unset, empty or relative values are ignored, so a path is never resolved against the working
    // folder.
    if (!v || !*v) return std::nullopt;
    fs::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

}  // namespace

std::vector<ObsSettingsFile> obs_settings_files() {
    std::optional<fs::path> home = env_path("HOME");
    std::optional<fs::path> config_home = env_path("XDG_CONFIG_HOME");
    // HOME/.config is used only when XDG_CONFIG_HOME gives no absolute path.
    if (!config_home && home) config_home = *home / ".config";
    std::optional<fs::path> flatpak;
    if (home) flatpak = *home / ".var/app/com.obsproject.Studio/config";

    std::vector<ObsSettingsFile> out;
    const fs::path plugin = "obs-studio/plugin_config/obs-websocket/config.json";
    const fs::path global = "obs-studio/global.ini";
    using Kind = ObsSettingsFile::Kind;
    // Plugin JSON files come before global.ini files, and the native location comes before
    // Flatpak's.
    if (config_home) out.push_back({*config_home / plugin, Kind::PluginJson});
    if (flatpak) out.push_back({*flatpak / plugin, Kind::PluginJson});
    if (config_home) out.push_back({*config_home / global, Kind::GlobalIni});
    if (flatpak) out.push_back({*flatpak / global, Kind::GlobalIni});
    return out;
}

ObsConfig obs_config_from_plugin_json(std::string_view text) {
    nlohmann::json doc = read_json(text).value_or(nlohmann::json::object());
    ObsConfig c;
    // A missing or non-boolean server_enabled counts as enabled.
    c.enabled = jr::boolean(doc, "server_enabled").value_or(true);
    const nlohmann::json* port = jr::member(doc, "server_port");
    // Only an unsigned number is read; a value above 65535 falls back to kObsDefaultPort, and any
    // other type keeps ObsConfig's own port.
    if (port && port->is_number_unsigned()) c.port = port_number(port->get<uint64_t>()).value_or(kObsDefaultPort);
    c.auth_required = jr::boolean(doc, "auth_required") == std::optional<bool>(true);
    // auth_required is true only when written as true, but the password is dropped only when
    // auth_required is explicitly false, so it is kept when the flag is absent.
    if (jr::boolean(doc, "auth_required") != std::optional<bool>(false)) {
        auto password = jr::text(doc, "server_password");
        if (password && !password->empty()) c.password = std::move(*password);
    }
    return c;
}

std::optional<ObsConfig> obs_config_from_global_ini(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    bool found = false;
    bool inside = false;
    std::optional<bool> enabled;
    std::optional<uint16_t> port;
    std::optional<bool> auth_required;
    std::optional<std::string> password;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is consumed whole, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view bare = trim(line);
        if (bare.empty() || bare.front() == ';' || bare.front() == '#') continue;
        if (bare.front() == '[') {
            // The header must match exactly after trimming. Any other section ends the collection,
            // a repeated [OBSWebSocket] adds to it, and the last value of a key wins.
            inside = bare == "[OBSWebSocket]";
            found = found || inside;
            continue;
        }
        if (!inside) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = line.substr(eq + 1);
        if (key == "ServerEnabled") enabled = ini_bool(trim(value));
        else if (key == "ServerPort") port = ini_port(trim(value));
        else if (key == "AuthRequired") auth_required = ini_bool(trim(value));
        else if (key == "ServerPassword") password = std::string(value);
    }
    // Without the section nothing is returned, so read_obs_settings moves on to the next file.
    if (!found) return std::nullopt;
    ObsConfig c;
    c.enabled = enabled.value_or(true);
    c.port = port.value_or(kObsDefaultPort);
    c.auth_required = auth_required == std::optional<bool>(true);
    if (auth_required != std::optional<bool>(false) && password && !password->empty()) c.password = std::move(password);
    return c;
}

ObsConfig read_obs_settings(const std::vector<ObsSettingsFile>& files) {
    for (const auto& file : files) {
        std::error_code ec;
        if (!fs::exists(file.path, ec) || fs::is_directory(file.path, ec)) continue;
        std::optional<std::string> text = platform::read_whole_file(file.path);
        // An unreadable plugin file becomes "", which parses to an empty object and so to
        // defaults: enabled, default port, no authentication.
        if (file.kind == ObsSettingsFile::Kind::PluginJson) return obs_config_from_plugin_json(text.value_or(""));
        if (text) {
            if (auto c = obs_config_from_global_ini(*text)) return *c;
        }
    }
    // No usable file was found, so the defaults apply.
    return ObsConfig{};
}

void apply_obs_overrides(ObsConfig& obs, const Config& config) {
    // A password set in this program's configuration also counts as the server being enabled; the
    // port override applies independently.
    if (config.obs_password) {
        obs.password = *config.obs_password;
        obs.enabled = true;
    }
    if (config.obs_port) obs.port = *config.obs_port;
}

}  // namespace tarvo
