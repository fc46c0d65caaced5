/*
 * Keeps OBS's own stream service in a sealed file. store seals the JSON with platform::protect and
 * replaces the file through a ".tmp" sibling. load reads the file, unseals it and parses it,
 * logging when it cannot be unsealed. forget deletes the file.
 */
#include "obs/obs_saved_service.h"

#include <system_error>

#include "base/json_input.h"
#include "base/json_read.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/data_protection.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"

namespace tarvo {

namespace fs = std::filesystem;

fs::path saved_service_file() { return data_dir() / "obs-service.dat"; }

std::optional<nlohmann::json> load_saved_service(const fs::path& file) {
    std::optional<std::string> sealed = platform::read_whole_file(file);
    if (!sealed) return std::nullopt;
    std::optional<std::string> plain = platform::unprotect(*sealed);
    if (!plain) {
        write_log("OBS : réglages de stream d'OBS gardés illisibles, ignorés");
        return std::nullopt;
    }
    // Content that unseals but is not JSON also gives nothing.
    return read_json(*plain);
}

bool store_saved_service(const fs::path& file, const nlohmann::json& service) {
    std::optional<std::string> sealed = platform::protect(service.dump());
    if (!sealed) {
        write_log("OBS : réglages de stream d'OBS non gardés sur le disque (pas de clé de chiffrement)");
        return false;
    }
    fs::path temp = file;
    temp += ".tmp";
    if (auto written = platform::replace_file(file, temp, *sealed); !written.ok()) {
        write_log("OBS : réglages de stream d'OBS non gardés sur le disque (" + written.error().text() + ")");
        return false;
    }
    return true;
}

void forget_saved_service(const fs::path& file) {
    std::error_code ec;
    // The error_code overload keeps a missing file or a failed removal from throwing; errors are
    // ignored.
    fs::remove(file, ec);
}

}  // namespace tarvo
