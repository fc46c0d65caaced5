/*
 * Keeps an installed copy current. The install is a root folder that holds a marker file, a
 * current link and app-<version> folders. A detached thread waits, then checks the release index
 * hourly; it downloads a strictly newer full package, verifies its size and SHA-256, and unpacks
 * it into a hidden staging folder that becomes app-<version>. It waits until no game runs and the
 * work gate shows no work, closes the gate and posts UpdateReady. apply_update then switches the
 * link, starts the new program with --restart and ends this one. A package judged bad has its
 * digest saved so later checks skip it.
 */
#include "app/updater.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

#include "base/json_input.h"
#include "base/json_read.h"
#include "bus/notify.h"
#include "bus/program_ender.h"
#include "bus/work_gate.h"
#include "core/autostart.h"
#include "core/log.h"
#include "core/paths.h"
#include "engine/game_detection.h"
#include "platform/child_process.h"
#include "platform/disk_space.h"
#include "platform/file_replace.h"
#include "platform/install_link.h"
#include "platform/tar_archive.h"
#include "platform/http_client.h"

namespace tarvo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kFeedPath = "/wp-content/uploads/tarvo-studio/releases";
constexpr const char* kSiteOrigin = "https://orvane.fr";
constexpr auto kFirstDelay = 20s;
// The pause between two checks, and also the wait before a package that lacked disk room is tried
// again.
constexpr auto kIdlePause = 3600s;
// How often a ready update looks again at what holds it back.
constexpr auto kHandOverRecheck = 3s;
// Holds one package only: each refusal rewrites the whole file, so only the latest refused digest
// is skipped.
constexpr const char* kRefusedFile = "update-refused.json";

// A SHA-256 written in hex is 64 characters; parse_release_index lowercases the value before this
// check.
bool is_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Percent-encodes a query value.
std::string query_value(std::string_view v) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Unreserved characters pass unchanged, and every other byte becomes % plus two upper-case hex
    // digits, so a space gives %20 and a two-byte UTF-8 letter gives two triplets.
    for (unsigned char c : v) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// The lower-case hex SHA-256 of a file, or nothing when it cannot be read.
std::optional<std::string> file_sha256(const fs::path& file, uint64_t& size) {
    // The size out-parameter counts the bytes actually read, so verify_package gets both facts in
    // one pass.
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::array<char, 64 * 1024> buf;
    size = 0;
    // Reads 64 KiB blocks until end of file, and gcount keeps the short last block. bad() then
    // tells a read failure from the normal end.
    while (in) {
        in.read(buf.data(), buf.size());
        const auto n = in.gcount();
        if (n > 0) {
            EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
            size += static_cast<uint64_t>(n);
        }
    }
    if (in.bad()) return std::nullopt;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

// Nothing when the file is exactly the asset's package, else the reason.
std::optional<std::string> verify_package(const fs::path& file, const ReleaseAsset& asset) {
    uint64_t size = 0;
    auto digest = file_sha256(file, size);
    if (!digest) return "paquet illisible";
    // Size is compared before the digest, so a truncated or overlong download gets the plainer
    // reason.
    if (size != asset.size) {
        return "taille du paquet " + std::to_string(size) + " au lieu de " + std::to_string(asset.size);
    }
    if (*digest != asset.sha256) return "empreinte SHA-256 du paquet différente de celle du flux";
    return std::nullopt;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

bool loopback_host(std::string_view rest) {
    for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
        if (rest.substr(0, host.size()) == host) {
            const std::string_view after = rest.substr(host.size());
            if (after.empty() || after[0] == ':' || after[0] == '/') return true;
        }
    }
    return false;
}

}  // namespace

// Returns -1, 0 or 1 by comparing dot-separated numbers in turn. A missing part counts as 0, so
// "1.0" equals "1" and "1.10" is above "1.9". Only the leading digits of a part count, so "0-beta"
// reads as 0.
int compare_versions(std::string_view a, std::string_view b) {
    auto next_part = [](std::string_view& s) -> uint64_t {
        uint64_t v = 0;
        size_t i = 0;
        // The bound keeps v * 10 + 9 from overflowing, and digits beyond it are ignored.
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && v < (UINT64_MAX / 10 - 9)) {
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            ++i;
        }
        const size_t dot = s.find('.');
        s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
        return v;
    };
    while (!a.empty() || !b.empty()) {
        const uint64_t x = next_part(a);
        const uint64_t y = next_part(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Accepts a single path component of at most 255 bytes, with no separator or control character.
// The leading-dot rule also rejects "." and "..".
bool safe_file_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name[0] == '.') return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    }
    return true;
}

// Only unreadable JSON or a missing Assets array fails the whole index. An entry without a
// version, with an unsafe file name, a malformed digest or no size is dropped on its own. Type
// defaults to Full and InstalledSize to 0.
std::variant<std::vector<ReleaseAsset>, std::string> parse_release_index(std::string_view body) {
    const auto parsed = read_json(body);
    if (!parsed || !parsed->is_object()) return std::string("index des versions illisible");
    const nlohmann::json& doc = *parsed;
    const auto* assets = jr::array(doc, "Assets");
    if (!assets) return std::string("index des versions sans « Assets »");
    std::vector<ReleaseAsset> out;
    for (const auto& e : *assets) {
        ReleaseAsset a;
        a.package_id = jr::text_or(e, "PackageId", "");
        a.version = jr::text_or(e, "Version", "");
        a.type = jr::text_or(e, "Type", "Full");
        a.file_name = jr::text_or(e, "FileName", "");
        a.sha256 = lower(jr::text_or(e, "SHA256", ""));
        const auto size = jr::unsigned_integer(e, "Size");
        if (a.version.empty() || !safe_file_name(a.file_name) || !is_hex_digest(a.sha256) || !size) continue;
        a.size = *size;
        a.installed_size = jr::unsigned_integer(e, "InstalledSize").value_or(0);
        out.push_back(std::move(a));
    }
    return out;
}

std::optional<ReleaseAsset> newest_release(const std::vector<ReleaseAsset>& assets, std::string_view local) {
    const ReleaseAsset* best = nullptr;
    for (const auto& a : assets) {
        // Only whole packages: this updater applies no delta.
        if (a.type != "Full") continue;
        // Only versions strictly above the local one count. Among equal versions the first listed
        // is kept, since a tie is not greater.
        if (compare_versions(a.version, local) <= 0) continue;
        if (!best || compare_versions(a.version, best->version) > 0) best = &a;
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<std::string> archive_entry_refusal(const ArchiveEntryView& entry) {
    const auto refuse = [&](const char* why) { return std::string("entrée « ") + std::string(entry.name) + " » refusée (" + why + ")"; };
    // A symbolic link's target is resolved from the entry's own folder. For entry "a/b", "../c"
    // stays inside (depth 1, then 0), while "../../c" reaches -1 and escapes.
    auto escapes = [](const fs::path& p) {
        // Walks the components: ".." may never climb above the folder.
        int depth = 0;
        for (const auto& part : p) {
            const std::string s = part.string();
            if (s.empty() || s == ".") continue;
            if (s == "..") {
                if (--depth < 0) return true;
            } else {
                ++depth;
            }
        }
        return false;
    };
    if (entry.name.empty()) return refuse("nom vide");
    const fs::path name(entry.name);
    // The leading "/" test catches a rooted name even where is_absolute would not.
    if (name.is_absolute() || entry.name.front() == '/') return refuse("chemin absolu");
    for (const auto& part : name) {
        if (part == "..") return refuse("« .. » dans le chemin");
    }
    if (entry.symbolic_link) {
        const fs::path target(entry.link_target);
        if (entry.link_target.empty() || target.is_absolute()) return refuse("lien hors du dossier");
        if (escapes(name.parent_path() / target)) return refuse("lien hors du dossier");
    }
    // A hard link's target names a path from the archive root, so any ".." in it is refused
    // outright.
    if (entry.hard_link) {
        const fs::path target(entry.link_target);
        if (entry.link_target.empty() || target.is_absolute()) return refuse("lien hors du dossier");
        for (const auto& part : target) {
            if (part == "..") return refuse("lien hors du dossier");
        }
    }
    return std::nullopt;
}

// The limit is the smaller of the announced installed size and a multiple of the package size,
// with the multiply saturating. An installed size of 0 means none was announced, so only the
// multiple applies.
uint64_t unpacked_size_limit(const ReleaseAsset& asset) {
    const uint64_t multiple = asset.size > UINT64_MAX / kUnpackedSizeFactor ? UINT64_MAX : asset.size * kUnpackedSizeFactor;
    if (asset.installed_size > 0) return std::min(asset.installed_size, multiple);
    return multiple;
}

uint64_t download_room(const ReleaseAsset& asset) {
    // Saturates instead of wrapping, so a huge announced size asks for more room than any disk
    // has.
    return asset.size > UINT64_MAX - kFreeSpaceMargin ? UINT64_MAX : asset.size + kFreeSpaceMargin;
}

std::optional<std::string> link_leaving_folder(const fs::path& folder) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return folder.string() + " : " + ec.message();
    // The comparison works component by component, so a root of /x/app-1 does not contain
    // /x/app-10 as a plain string prefix would.
    const auto inside = [&](const fs::path& p) {
        auto r = root.begin();
        auto q = p.begin();
        for (; r != root.end(); ++r, ++q) {
            if (q == p.end() || *q != *r) return false;
        }
        return true;
    };
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) return folder.string() + " : " + ec.message();
    // increment with an error code turns an unreadable subfolder into a returned reason instead of
    // an exception.
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return folder.string() + " : " + ec.message();
        if (!it->is_symlink(ec)) continue;
        // Where the system would land: every link on the way followed, and
        // a part that does not exist taken as it stands.
        const fs::path resolved = fs::weakly_canonical(it->path(), ec);
        const std::string name = it->path().lexically_relative(root).string();
        if (ec || !inside(resolved.lexically_normal())) {
            return "entrée « " + name + " » refusée (lien hors du dossier)";
        }
    }
    return std::nullopt;
}

// A missing, unreadable or digest-less file yields nothing, which lets every package through. The
// value is lowercased to match the digests from the index.
std::optional<std::string> refused_package_sha256(const fs::path& data_folder) {
    std::ifstream in(data_folder / kRefusedFile);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    const auto parsed = read_json(text.str());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const nlohmann::json& doc = *parsed;
    auto sha = jr::text(doc, "SHA256");
    if (!sha) return std::nullopt;
    return lower(*sha);
}

void remember_refused_package(const fs::path& data_folder, const ReleaseAsset& asset) {
    const nlohmann::json doc = {{"Version", asset.version}, {"FileName", asset.file_name}, {"SHA256", asset.sha256}};
    std::error_code ec;
    fs::create_directories(data_folder, ec);
    // The record goes through a temporary file that then replaces the old one. A failure is only
    // logged, so the package may be fetched again on a later check.
    const auto written = platform::replace_file(data_folder / kRefusedFile,
                                                data_folder / (std::string(kRefusedFile) + ".tmp"), doc.dump());
    if (!written.ok()) write_log("Mises à jour : " + std::string(kRefusedFile) + " non écrit (" + written.error().text() + ")");
}

// Only the first reason in this order is given: game, live, clip save, OBS clip, trim. Work counts
// come from the gate and are left empty while a game runs.
std::optional<std::string> hand_over_hold(const HandOverState& state) {
    if (state.game_running) return std::string("la fin du jeu");
    if (state.work.of(WorkKind::Live) > 0) return std::string("la fin du live");
    if (state.work.of(WorkKind::ClipSave) > 0) return std::string("la fin de l'écriture d'un clip");
    if (state.work.of(WorkKind::ObsSave) > 0) return std::string("le clip demandé à OBS");
    if (state.work.of(WorkKind::Trim) > 0) return std::string("la fin d'un extrait en cours");
    return std::nullopt;
}

std::optional<std::string> feed_address(std::string& reason) {
    const char* env = std::getenv("TARVO_STUDIO_FEED");
    // The environment variable overrides the built-in feed. Trailing slashes are stripped so that
    // later joins add exactly one "/".
    std::string url = env && *env ? std::string(env) : std::string(kSiteOrigin) + kFeedPath;
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.rfind("https://", 0) == 0) return url;
    // Plain http is allowed only for an address from the environment that points at a loopback
    // host. reason is set only on refusal.
    if (env && url.rfind("http://", 0) == 0 && loopback_host(std::string_view(url).substr(7))) return url;
    reason = "adresse du flux refusée, https exigé : " + url;
    return std::nullopt;
}

std::variant<InstallInfo, std::string> locate_install(const fs::path& program) {
    std::error_code ec;
    // Resolving links means a program started through the current link still finds its real app
    // folder, and the root is that folder's parent.
    const fs::path app_dir = fs::weakly_canonical(program, ec).parent_path();
    if (ec || app_dir.empty()) return std::string("emplacement du programme inconnu");
    const fs::path root = app_dir.parent_path();
    const fs::path marker = root / kInstallMarker;
    if (!fs::is_regular_file(marker, ec)) return "pas de " + std::string(kInstallMarker) + " dans " + root.string();
    const auto link = platform::read_link(root / kCurrentLink);
    const fs::path linked = fs::weakly_canonical(root / kCurrentLink, ec);
    // The install is taken as managed only when the current link resolves to the very folder this
    // program runs from.
    if (!link || ec || linked != app_dir) {
        return root.string() + "/" + kCurrentLink + " ne désigne pas " + app_dir.string();
    }
    std::ifstream in(marker);
    std::stringstream text;
    text << in.rdbuf();
    const auto parsed = read_json(text.str());
    if (!parsed || !parsed->is_object()) return std::string(kInstallMarker) + " illisible";
    const nlohmann::json& doc = *parsed;
    InstallInfo info;
    info.root = root;
    info.app_dir = app_dir;
    info.id = jr::text_or(doc, "id", "TarvoStudio");
    info.channel = jr::text_or(doc, "channel", "linux");
    info.staging_id = jr::text_or(doc, "stagingId", "");
    // The channel becomes part of the index file name and its URL, so it must form a single safe
    // name.
    if (!safe_file_name("releases." + info.channel + ".json")) return std::string("canal invalide dans ") + kInstallMarker;
    return info;
}

UpdateManager::UpdateManager(InstallInfo install, std::string feed, std::string local_version, fs::path package_dir)
    : install_(std::move(install)),
      feed_(std::move(feed)),
      local_version_(std::move(local_version)),
      package_dir_(std::move(package_dir)) {}

// The local version is this build's, and packages are kept under the data folder.
std::variant<UpdateManagerPtr, std::string> UpdateManager::create() {
    const auto program = platform::running_program();
    if (!program) return std::string("emplacement du programme inconnu");
    auto located = locate_install(*program);
    if (auto* reason = std::get_if<std::string>(&located)) return *reason;
    std::string reason;
    auto feed = feed_address(reason);
    if (!feed) return reason;
    return std::make_shared<UpdateManager>(std::get<InstallInfo>(std::move(located)), *feed, TARVO_VERSION,
                                           data_dir() / "packages");
}

fs::path UpdateManager::package_path(const ReleaseAsset& asset) const { return package_dir_ / asset.file_name; }

// The result is an error text, NoUpdate, or the newest asset. The query carries the local version,
// id and staging id, and the reply body is capped at kIndexReplyLimit.
UpdateManager::CheckResult UpdateManager::check() {
    platform::HttpRequest req;
    req.url = feed_ + "/releases." + install_.channel + ".json?localVersion=" + query_value(local_version_) +
              "&id=" + query_value(install_.id) + "&stagingId=" + query_value(install_.staging_id);
    req.user_agent = "TarvoStudio/" TARVO_VERSION;
    req.max_body_bytes = kIndexReplyLimit;
    const platform::HttpResponse res = platform::http_send(req);
    if (!res.status) return res.error;
    if (*res.status != 200) return "HTTP " + std::to_string(*res.status);
    auto parsed = parse_release_index(res.body);
    if (auto* error = std::get_if<std::string>(&parsed)) return *error;
    if (auto newer = newest_release(std::get<std::vector<ReleaseAsset>>(parsed), local_version_)) return *newer;
    return NoUpdate{};
}

bool UpdateManager::room_for_download(const ReleaseAsset& asset) {
    std::error_code ec;
    fs::create_directories(package_dir_, ec);
    // A folder that cannot be asked is left to the download to report.
    const auto free = platform::free_disk_bytes(package_dir_);
    // Unknown free space counts as room, so the download itself reports any shortage.
    return !free || *free >= download_room(asset);
}

// In a DownloadError, refused marks the package itself as bad, so the caller remembers it. no_room
// makes the caller wait for space, and other errors are retried after the next pause.
std::optional<UpdateManager::DownloadError> UpdateManager::download(const ReleaseAsset& asset) {
    if (!safe_file_name(asset.file_name)) return DownloadError{"nom de paquet refusé", true};
    std::error_code ec;
    fs::create_directories(package_dir_, ec);
    if (ec) return DownloadError{package_dir_.string() + " : " + ec.message(), false};
    const auto no_room = [&] {
        return DownloadError{"place insuffisante dans " + package_dir_.string() + " : " +
                                 std::to_string(download_room(asset)) + " octets libres nécessaires",
                             false, true};
    };
    if (!room_for_download(asset)) return no_room();
    const fs::path target = package_path(asset);
    // The package lands under its final name only after verification; until then it lives at the
    // .part path, which is removed on every failure.
    const fs::path part = target.string() + ".part";
    platform::HttpRequest req;
    req.url = feed_ + "/" + query_value(asset.file_name);
    req.user_agent = "TarvoStudio/" TARVO_VERSION;
    // The whole download may take at most one hour.
    req.total_timeout = std::chrono::milliseconds(3'600'000);
    // Streamed to the file, and never a byte beyond the announced size.
    req.reply_file = part;
    req.max_body_bytes = asset.size;
    // The disk that holds the clips and the settings is never filled by it.
    req.reply_file_keep_free = kFreeSpaceMargin;
    const platform::HttpResponse res = platform::http_send(req);
    if (!res.status) {
        remove_quietly(part);
        if (res.no_room) return no_room();
        if (res.too_large) {
            return DownloadError{"taille du paquet au-delà de " + std::to_string(asset.size) + " octets annoncés", true};
        }
        return DownloadError{res.error, false};
    }
    if (*res.status != 200) {
        remove_quietly(part);
        // A missing package (4xx) is the feed's fault; a server error may pass.
        return DownloadError{"HTTP " + std::to_string(*res.status), *res.status < 500};
    }
    if (auto bad = verify_package(part, asset)) {
        remove_quietly(part);
        return DownloadError{*bad, true};
    }
    fs::rename(part, target, ec);
    if (ec) {
        remove_quietly(part);
        return DownloadError{target.string() + " : " + ec.message(), false};
    }
    return std::nullopt;
}

std::optional<std::string> UpdateManager::prepare(const ReleaseAsset& asset) {
    // The version becomes a folder name, so "app-" plus it must be a single safe name.
    if (!safe_file_name(asset.file_name) || !safe_file_name("app-" + asset.version) ||
        asset.version.find('/') != std::string::npos) {
        return std::string("paquet refusé");
    }
    const fs::path package = package_path(asset);
    // Checked again: the file may have changed since the download.
    if (auto bad = verify_package(package, asset)) {
        remove_quietly(package);
        return bad;
    }
    const std::string folder_name = "app-" + asset.version;
    const fs::path final_dir = install_.root / folder_name;
    // The running folder is never replaced; the package is dropped.
    if (final_dir == install_.app_dir) {
        remove_quietly(package);
        return "la version " + asset.version + " est déjà celle en service";
    }
    // The leading dot keeps the staging folder out of the app- cleanup in switch_and_restart. Any
    // stale copy from an earlier attempt is removed first.
    const fs::path staging = install_.root / (".incoming-" + asset.version);
    remove_quietly(staging);
    std::error_code ec;
    fs::create_directory(staging, ec);
    if (ec) return staging.string() + " : " + ec.message();
    // The folder the program will run from is writable by its owner only, whatever the umask.
    fs::permissions(staging, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
    if (ec) {
        remove_quietly(staging);
        return staging.string() + " : " + ec.message();
    }
    // Link checks compare against the resolved staging path, so a root reached through links still
    // matches resolved targets.
    const fs::path staging_root = fs::canonical(staging, ec);
    // Failures from here on also delete the package, so the caller's refusal does not leave it on
    // disk.
    const auto fail = [&](std::string why) -> std::optional<std::string> {
        remove_quietly(staging);
        remove_quietly(package);
        return why;
    };
    if (ec) return fail(staging.string() + " : " + ec.message());
    // A link is judged by where it lands among what is already unpacked
    // (links followed), and every link again once all is unpacked.
    const auto lands_inside = [&](const fs::path& p) {
        std::error_code e;
        const fs::path resolved = fs::weakly_canonical(p, e).lexically_normal();
        if (e) return false;
        auto r = staging_root.begin();
        auto q = resolved.begin();
        for (; r != staging_root.end(); ++r, ++q) {
            if (q == resolved.end() || *q != *r) return false;
        }
        return true;
    };
    platform::TarLimits limits;
    limits.max_total_bytes = unpacked_size_limit(asset);
    limits.max_entries = kUnpackedEntriesLimit;
    limits.keep_free_bytes = kFreeSpaceMargin;
    // What the feed says the files take must fit before anything is written.
    const auto free = platform::free_disk_bytes(staging_root);
    if (!free) return fail(staging.string() + " : place libre inconnue");
    // Room is free space minus kFreeSpaceMargin, floored at 0. An announced size of 0 always
    // passes.
    const uint64_t room = *free > kFreeSpaceMargin ? *free - kFreeSpaceMargin : 0;
    if (asset.installed_size > room) {
        return fail("place insuffisante sur le disque : " + std::to_string(asset.installed_size) +
                    " octets annoncés, " + std::to_string(room) + " utilisables");
    }
    const auto unpacked = platform::unpack_tar(
        package, staging,
        [&](const platform::TarEntry& e) -> std::optional<std::string> {
            if (e.kind == platform::TarEntry::Kind::Other) return "entrée « " + e.name + " » refusée (type de fichier)";
            if (auto refusal = archive_entry_refusal({e.name, e.kind == platform::TarEntry::Kind::SymbolicLink,
                                                      e.kind == platform::TarEntry::Kind::HardLink, e.link_target})) {
                return refusal;
            }
            const bool symlink = e.kind == platform::TarEntry::Kind::SymbolicLink;
            const bool hardlink = e.kind == platform::TarEntry::Kind::HardLink;
            if ((symlink && !lands_inside(staging_root / fs::path(e.name).parent_path() / e.link_target)) ||
                (hardlink && !lands_inside(staging_root / e.link_target))) {
                return "entrée « " + e.name + " » refusée (lien hors du dossier)";
            }
            return std::nullopt;
        },
        limits);
    if (!unpacked.ok()) return fail(unpacked.error().text());
    // The second pass over the finished tree catches links that left the folder only once later
    // entries existed.
    if (auto link_out = link_leaving_folder(staging)) return fail(*link_out);
    // symlink_status means the program must be a regular file itself, not a link to one.
    if (!fs::is_regular_file(fs::symlink_status(staging / kProgramFile, ec))) {
        return fail(std::string("le paquet ne contient pas ") + kProgramFile);
    }
    remove_quietly(package);
    // An old folder of the same version is replaced whole by the freshly unpacked one.
    remove_quietly(final_dir);
    fs::rename(staging, final_dir, ec);
    if (ec) {
        remove_quietly(staging);
        return final_dir.string() + " : " + ec.message();
    }
    return std::nullopt;
}

std::optional<std::string> UpdateManager::switch_and_restart(const ReleaseAsset& asset,
                                                             const std::vector<std::string>& restart_args) {
    if (!safe_file_name("app-" + asset.version) || asset.version.find('/') != std::string::npos) {
        return std::string("paquet refusé");
    }
    const std::string folder_name = "app-" + asset.version;
    const fs::path final_dir = install_.root / folder_name;
    std::error_code ec;
    // Only a prepared folder other than the running one, with its program file present, can be
    // switched to.
    if (final_dir == install_.app_dir || !fs::is_regular_file(fs::symlink_status(final_dir / kProgramFile, ec))) {
        return "dossier " + folder_name + " absent ou incomplet";
    }
    const fs::path link = install_.root / kCurrentLink;
    const auto previous = platform::read_link(link);
    if (auto switched = platform::switch_link(link, folder_name); !switched.ok()) {
        remove_quietly(final_dir);
        return switched.error().text();
    }
    // The new program is started through the switched link. If it cannot start, the link goes back
    // to its previous target when that was readable, and the new folder is removed.
    if (!platform::start_child(link / kProgramFile, restart_args)) {
        if (previous) (void)platform::switch_link(link, *previous);
        remove_quietly(final_dir);
        return "démarrage de " + (final_dir / kProgramFile).string() + " impossible";
    }
    // The folder in use stays as the one copy to go back to; older ones go.
    for (const auto& entry : fs::directory_iterator(install_.root, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("app-", 0) != 0 || entry.path() == final_dir || entry.path() == install_.app_dir) continue;
        remove_quietly(entry.path());
    }
    return std::nullopt;
}

std::optional<std::string> UpdateManager::apply_and_restart(const ReleaseAsset& asset,
                                                            const std::vector<std::string>& restart_args) {
    // Both steps run in one call: nothing is switched unless prepare succeeded.
    if (auto error = prepare(asset)) return error;
    return switch_and_restart(asset, restart_args);
}

namespace {

// Says once, in the log and in a desktop toast, that a package was refused,
// and remembers it so that no later check fetches it again.
void refuse_package(const UpdateManager& manager, const ReleaseAsset& asset, const std::string& line) {
    write_log(line);
    remember_refused_package(manager.memory_dir(), asset);
    notify(line);
}

}  // namespace

// Runs on its own thread until an update is handed over or the sleeper reports that the program is
// ending. A manager that cannot be created means no managed install, and the thread returns after
// one log line.
void update_check_thread(SharedConfigPtr config, EventProxyPtr proxy, UpdateThreadDeps deps) {
    auto created = deps.create_manager();
    if (auto* reason = std::get_if<std::string>(&created)) {
        write_log("Mises à jour : désactivées, appli lancée sans installation (" + *reason + ")");
        return;
    }
    UpdateManagerPtr manager = std::get<UpdateManagerPtr>(std::move(created));
    // The package whose wait for free space was said: said once, and its
    // download tried again only once the room is there.
    std::optional<std::string> told_no_room;
    // The wait is logged once per package digest, in MiB rounded up: a need of 1.5 MiB is logged
    // as 2 Mo.
    const auto wait_for_room = [&](const ReleaseAsset& asset) {
        if (told_no_room == asset.sha256) return;
        const uint64_t mib = 1u << 20;
        const uint64_t needed = download_room(asset) / mib + (download_room(asset) % mib ? 1 : 0);
        write_log("Mise à jour " + asset.version + " : attend " + std::to_string(needed) + " Mo d'espace libre");
        told_no_room = asset.sha256;
    };
    // The first check waits kFirstDelay. A false return from sleep_for means the program is
    // ending.
    if (!deps.sleeper->sleep_for(kFirstDelay)) return;
    for (;;) {
        auto result = manager->check();
        if (auto* error = std::get_if<std::string>(&result)) {
            write_log("Mises à jour : vérification impossible (" + *error + ")");
        } else if (std::holds_alternative<UpdateManager::NoUpdate>(result)) {
            write_log("Mises à jour : appli à jour");
        } else if (const ReleaseAsset asset = std::get<ReleaseAsset>(result);
                   refused_package_sha256(manager->memory_dir()) == asset.sha256) {
            write_log("Mise à jour " + asset.version + " : paquet déjà refusé, en attente d'une autre version");
        } else if (!manager->room_for_download(asset)) {
            wait_for_room(asset);
        } else {
            write_log("Mise à jour " + asset.version + " : téléchargement");
            if (auto error = manager->download(asset)) {
                const std::string line = "Mise à jour " + asset.version + " : téléchargement échoué (" + error->text + ")";
                if (error->no_room) wait_for_room(asset);
                else if (error->refused) refuse_package(*manager, asset, line);
                else write_log(line);
            } else if (auto bad = manager->prepare(asset)) {
                refuse_package(*manager, asset, "Mise à jour " + asset.version + " : installation impossible (" + *bad + ")");
            } else {
                write_log("Mise à jour " + asset.version + " : prête");
                // A gate supplied in deps is used instead of the program's own.
                WorkGate& gate = deps.gate ? *deps.gate : work_gate();
                std::optional<std::string> told;
                // Rechecks every kHandOverRecheck. While a game runs the gate is left alone.
                // Otherwise the gate is closed so no new work starts, and the work under way is
                // counted. With nothing left the gate stays closed and the loop ends; else it is
                // reopened and the wait goes on.
                for (;;) {
                    std::string game;
                    {
                        auto cfg = config->access();
                        game = cfg->game_process;
                    }
                    HandOverState state;
                    state.game_running = deps.game_running(game);
                    std::optional<std::string> hold;
                    if (state.game_running) {
                        hold = hand_over_hold(state);
                    } else if (!gate.close_if_open(kUpdateTakingOver)) {
                        return;  // the program is ending
                    } else {
                        state.work = gate.counts();
                        hold = hand_over_hold(state);
                        if (!hold) break;  // the gate stays closed until the hand-over
                        gate.reopen(kUpdateTakingOver);
                    }
                    // The reason is logged only when it changes, not at each recheck.
                    if (hold != told) {
                        write_log("Mise à jour " + asset.version + " prête : attend " + *hold);
                        told = hold;
                    }
                    if (!deps.sleeper->sleep_for(kHandOverRecheck)) return;
                }
                ev::UpdateReady ready{asset.package_id, asset.version, asset.file_name, asset.sha256, asset.size,
                                      manager};
                // If the event cannot be posted the gate is reopened. Either way the thread
                // returns, and no further check runs in this process.
                if (!proxy->post(std::move(ready))) gate.reopen(kUpdateTakingOver);
                return;
            }
        }
        if (!deps.sleeper->sleep_for(kIdlePause)) return;
    }
}

void spawn_update_check(SharedConfigPtr config, EventProxyPtr proxy) {
    UpdateThreadDeps deps;
    deps.create_manager = [] { return UpdateManager::create(); };
    deps.sleeper = real_sleeper();
    // A game counts as running when its process name is found or detect_game finds it.
    deps.game_running = [](const std::string& name) { return process_running(name) || detect_game(name).has_value(); };
    std::thread(update_check_thread, std::move(config), std::move(proxy), std::move(deps)).detach();
}

std::string apply_update(const ev::UpdateReady& event) {
    // The manager comes from the event posted by the check thread. Without one there is nothing to
    // apply.
    auto manager = std::static_pointer_cast<UpdateManager>(event.manager);
    if (!manager) return "aucune mise à jour";
    // The asset is rebuilt from the event's fields. The installed size is not carried, and
    // switching does not read it.
    ReleaseAsset asset{event.package_id, event.version, "Full", event.file_name, event.sha256, event.size};
    // The new program waits until this one has ended before it takes over.
    if (auto error = manager->switch_and_restart(asset, {"--restart"})) {
        remember_refused_package(manager->memory_dir(), asset);
        return *error;
    }
    // Through the program's end: the gate is closed already, so it ends at once.
    end_program(0);
}

std::optional<int> self_update_step(const std::vector<std::string>& args) {
    // An unknown program location becomes an empty path, which skips the first-run check.
    return self_update_step(args, platform::running_program().value_or(fs::path()));
}

std::optional<int> self_update_step(const std::vector<std::string>& args, const fs::path& program) {
    // The installer's calls are answered here and end the process with 0; any other arguments let
    // start-up go on.
    if (args.size() >= 2) {
        const std::string& event = args[1];
        const std::string version = args.size() >= 3 ? args[2] : std::string();
        if (event == "--tarvo-installed") {
            on_installed_hook(version);
            return 0;
        }
        if (event == "--tarvo-uninstall") {
            on_uninstall_hook(version);
            return 0;
        }
        if (event == "--tarvo-updated" || event == "--tarvo-obsolete") return 0;
    }
    if (program.empty()) return std::nullopt;
    auto located = locate_install(program);
    if (auto* info = std::get_if<InstallInfo>(&located)) {
        // The installer leaves the marker; the first start takes it away.
        std::error_code ec;
        // The hook runs only when the remove succeeds, so it runs once per installation.
        if (fs::remove(info->root / kFirstRunMarker, ec)) on_first_run_hook(TARVO_VERSION);
    }
    return std::nullopt;
}

}  // namespace tarvo
