/*
 * Writes the settings record to config.json. Each field becomes one key of an ordered JSON object,
 * the text goes to a temporary file in the data folder, and a rename then puts that file in place
 * of config.json, so a reader finds either the old file or the whole new one.
 */
#include <cstdio>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"

namespace tarvo {

// Writes the record as indented JSON in its declared field order to
// config.json, through a temporary sibling that then replaces it. Failures
// are logged and otherwise swallowed.
void save_config(const Config& c) {
    // ordered_json keeps insertion order, so the keys come out in the order assigned below rather
    // than sorted.
    nlohmann::ordered_json j;
    j["token"] = c.token;
    j["steamid"] = c.steamid;
    j["name"] = c.name;
    j["hotkey"] = c.hotkey;
    j["auto_kill"] = c.auto_kill;
    // An absent optional is written as null rather than left out, so every key is present in each
    // file written.
    j["obs_port"] = c.obs_port ? nlohmann::ordered_json(*c.obs_port) : nlohmann::ordered_json(nullptr);
    j["obs_password"] = c.obs_password ? nlohmann::ordered_json(*c.obs_password) : nlohmann::ordered_json(nullptr);
    j["game_process"] = c.game_process;
    j["initialized"] = c.initialized;
    j["engine"] = c.engine;
    j["mic"] = c.mic;
    j["fps"] = c.fps;
    j["bitrate_kbps"] = c.bitrate_kbps;
    j["max_height"] = c.max_height;
    j["clip_seconds"] = c.clip_seconds;
    j["perf"] = c.perf;
    j["overlay"] = c.overlay;
    j["auto_upload"] = c.auto_upload;
    j["stream_quality"] = c.stream_quality;
    j["stream_delay"] = c.stream_delay;
    j["share_sessions"] = c.share_sessions;
    j["reminders"] = c.reminders;
    auto target = data_dir() / "config.json";
    auto temp = data_dir() / "config.json.tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        // Indent of two spaces with non-ASCII text kept as it is; invalid UTF-8 in a string is
        // replaced instead of making dump throw.
        out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        // A file that could not be opened also fails here, and config.json is left untouched.
        if (!out) {
            write_log("Réglages non enregistrés");
            return;
        }
    }
    std::error_code ec;
    // The error_code overload does not throw; on failure config.json.tmp stays behind and
    // config.json keeps its old content.
    std::filesystem::rename(temp, target, ec);
    if (ec) write_log("Réglages non enregistrés : " + ec.message());
}

}  // namespace tarvo
