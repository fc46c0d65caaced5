// OBS Studio's WebSocket server settings as the bridge uses them, read from
// OBS's own files at every connection attempt and overridden by ours.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"

namespace tarvo {

inline constexpr uint16_t kObsDefaultPort = 4455;

struct ObsConfig {
    bool enabled = true;                  // OBS's WebSocket server is switched on
    uint16_t port = kObsDefaultPort;      // its TCP port on 127.0.0.1
    std::optional<std::string> password;  // the password that answers a challenge; none when unknown
    // OBS's own settings say its server asks for a password: a server on
    // the port that does not ask for one is not OBS.
    bool auth_required = false;

    bool operator==(const ObsConfig&) const = default;
};

// One place where OBS may keep the settings of its WebSocket server.
struct ObsSettingsFile {
    enum class Kind {
        PluginJson,  // obs-studio/plugin_config/obs-websocket/config.json (OBS 30 and later)
        GlobalIni,   // the [OBSWebSocket] section of obs-studio/global.ini (OBS 28 and 29)
    };
    std::filesystem::path path;
    Kind kind = Kind::PluginJson;
};

// The places, in the order they are tried: the plugin's config.json of the
// system's OBS (under $XDG_CONFIG_HOME, default ~/.config), then that of the
// Flatpak OBS (~/.var/app/com.obsproject.Studio/config), then global.ini of
// the system's OBS, then that of the Flatpak OBS.
std::vector<ObsSettingsFile> obs_settings_files();

// The settings of the plugin's config.json. Text that is not a JSON object
// reads as an empty document: every field at its default.
ObsConfig obs_config_from_plugin_json(std::string_view text);

// The settings of global.ini's [OBSWebSocket] section; nothing when the
// text has no such section.
std::optional<ObsConfig> obs_config_from_global_ini(std::string_view text);

// The first of `files` that is there: a config.json that exists (even
// unreadable: then the defaults), or a global.ini with an [OBSWebSocket]
// section. The defaults when none is.
ObsConfig read_obs_settings(const std::vector<ObsSettingsFile>& files);

// Our settings win: obs_password (even empty) replaces the password and
// switches the server on; obs_port replaces the port.
void apply_obs_overrides(ObsConfig& obs, const Config& config);

}  // namespace tarvo
