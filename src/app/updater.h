// Keeping a self-contained install up to date from the site's release feed.
//
// Install layout (made by scripts/install-tarvo-studio or by hand from a
// release archive):
//   <root>/tarvo-install.json   {"id": …, "channel": …, "stagingId": …}
//   <root>/app-<version>/       one unpacked release archive
//   <root>/current -> app-<version>
// The program runs as <root>/current/tarvostudio. A copy without that marker
// next to the folder it runs from (a source build, a distribution package)
// never looks for updates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/sleeper.h"
#include "bus/work_gate.h"
#include "core/config.h"
#include "bus/event_proxy.h"

namespace tarvo {

inline constexpr const char* kInstallMarker = "tarvo-install.json";
inline constexpr const char* kCurrentLink = "current";
inline constexpr const char* kProgramFile = "tarvostudio";
inline constexpr const char* kFirstRunMarker = "first-run";

// One entry of the feed's "Assets".
struct ReleaseAsset {
    std::string package_id;
    std::string version;
    std::string type;
    std::string file_name;
    std::string sha256;  // lower-case hex
    uint64_t size = 0;
    // "InstalledSize": the bytes of the unpacked files; 0 when the feed
    // does not give it.
    uint64_t installed_size = 0;
};

// The caps on what the feed may make us take: the release index in memory,
// and the files a package may unpack to: the smaller of its announced
// installed size and this multiple of the package's size, and never so much
// that the install's file system keeps less than the margin free (checked
// before unpacking and as the files grow).
inline constexpr uint64_t kIndexReplyLimit = 2ull << 20;
inline constexpr uint64_t kUnpackedSizeFactor = 12;
inline constexpr uint64_t kUnpackedEntriesLimit = 20'000;
inline constexpr uint64_t kFreeSpaceMargin = 64ull << 20;
uint64_t unpacked_size_limit(const ReleaseAsset& asset);
// The free bytes that the package folder's file system needs for a download:
// the package's size and the margin.
uint64_t download_room(const ReleaseAsset& asset);

// Orders dotted version texts ("1.10.0" > "1.9.2"); a missing part counts as
// 0 and a part's leading digits count (the rest of it is ignored). Negative,
// zero or positive like strcmp.
int compare_versions(std::string_view a, std::string_view b);

// The assets of a release index, or an error text when it is not one.
// Entries without a version, a safe file name, a size or a SHA-256 are left
// out.
std::variant<std::vector<ReleaseAsset>, std::string> parse_release_index(std::string_view body);

// The full release with the highest version above local, if any.
std::optional<ReleaseAsset> newest_release(const std::vector<ReleaseAsset>& assets, std::string_view local);

// A file name from the feed that may be used in a folder of ours: no folder
// part, no leading dot, no control characters.
bool safe_file_name(std::string_view name);

// The reason an archive entry may not be unpacked into a fresh folder, or
// nothing: absolute names, ".." components, and links whose target leaves the
// folder are refused.
struct ArchiveEntryView {
    std::string_view name;
    bool symbolic_link = false;
    bool hard_link = false;
    std::string_view link_target;
};
std::optional<std::string> archive_entry_refusal(const ArchiveEntryView& entry);

// The first link below folder that, followed as the system would (through
// the other links of the folder), leads outside it, with the reason; nothing
// when every link stays inside.
std::optional<std::string> link_leaving_folder(const std::filesystem::path& folder);

// The package the program refused last (its download, its check or its
// unpacking failed), kept in the data folder so that no later start fetches
// the same package again; a package with another SHA-256 is fetched.
std::optional<std::string> refused_package_sha256(const std::filesystem::path& data_folder);
void remember_refused_package(const std::filesystem::path& data_folder, const ReleaseAsset& asset);

// What holds back the hand-over of a downloaded update: a game, or the work
// under way of the work gate (a live starting or running, built in or
// through OBS, a clip being saved, a save asked of OBS, a trim).
struct HandOverState {
    bool game_running = false;
    WorkCounts work;
};
// What the update waits for, in French for the log line "Mise à jour {v}
// prête : attend {…}", or nothing to go ahead.
std::optional<std::string> hand_over_hold(const HandOverState& state);

// The feed address: $TARVO_STUDIO_FEED when set, else the site's releases
// folder. Nothing, with the reason, when the address may not be used: only
// https, except http to this machine (127.0.0.1, localhost, [::1]) when it
// comes from $TARVO_STUDIO_FEED.
std::optional<std::string> feed_address(std::string& reason);

// The install the running program belongs to.
struct InstallInfo {
    std::filesystem::path root;
    std::filesystem::path app_dir;  // the folder the program runs from
    std::string id;
    std::string channel;
    std::string staging_id;
};

// Finds the install around program (the running program file): its folder
// must be the target of <root>/current and <root> must hold the marker.
// Otherwise the reason, in French, for the log line.
std::variant<InstallInfo, std::string> locate_install(const std::filesystem::path& program);

// One install and one feed: check, download, apply and restart.
class UpdateManager {
public:
    struct NoUpdate {};
    using CheckResult = std::variant<ReleaseAsset, NoUpdate, std::string>;

    // Fails with the reason when the program is not a self-contained install
    // or the feed address may not be used.
    static std::variant<std::shared_ptr<UpdateManager>, std::string> create();
    UpdateManager(InstallInfo install, std::string feed, std::string local_version,
                  std::filesystem::path package_dir);

    CheckResult check();
    struct DownloadError {
        std::string text;
        // True when the package itself is at fault (too large, wrong size or
        // digest, refused by the feed); false for a transport failure that a
        // later try may not meet.
        bool refused = false;
        // True when the package folder's file system lacks the room: the
        // download did not start, or stopped before the disk passed the margin.
        bool no_room = false;
    };
    // Whether the package folder's file system has the free bytes that a
    // download of the asset needs now (download_room).
    bool room_for_download(const ReleaseAsset& asset);
    // Streams the package into the package folder, stopping as soon as it
    // passes the asset's size, and never starting or going on once the
    // file system could not take the rest of it and keep the margin free;
    // kept only when its size and SHA-256 are those of the asset.
    std::optional<DownloadError> download(const ReleaseAsset& asset);
    // Unpacks the downloaded package beside the install as app-<version>,
    // within the unpacked-size cap, with every entry and link checked. The
    // package file goes either way. The error text, or nothing.
    std::optional<std::string> prepare(const ReleaseAsset& asset);
    // Switches the current link to the prepared folder and starts the new
    // program with restart_args. Returns only on failure, with the reason,
    // leaving the install in use as it was; on success it returns nothing and
    // the caller ends the process at once.
    std::optional<std::string> switch_and_restart(const ReleaseAsset& asset,
                                                  const std::vector<std::string>& restart_args);
    // prepare, then switch_and_restart.
    std::optional<std::string> apply_and_restart(const ReleaseAsset& asset,
                                                 const std::vector<std::string>& restart_args);

    const InstallInfo& install() const { return install_; }
    std::filesystem::path package_path(const ReleaseAsset& asset) const;
    // Where refused packages are remembered (the data folder).
    std::filesystem::path memory_dir() const { return package_dir_.parent_path(); }

private:
    InstallInfo install_;
    std::string feed_;
    std::string local_version_;
    std::filesystem::path package_dir_;
};
using UpdateManagerPtr = std::shared_ptr<UpdateManager>;

// What the update thread needs from the rest of the program.
struct UpdateThreadDeps {
    std::function<std::variant<UpdateManagerPtr, std::string>()> create_manager;
    SleeperPtr sleeper;
    // True while a game runs for the given `game_process`.
    std::function<bool(const std::string&)> game_running;
    // The work under way; none: the program's own.
    WorkGate* gate = nullptr;
};

// The thread body: checks 20 s after the manager exists and then hourly,
// downloads a newer release at once and unpacks it beside the install, and
// hands it over once nothing holds it back: with no game running it closes
// the work gate first (no save, trim or live starts after the check), then
// checks the work under way, and either posts UpdateReady with the gate
// kept closed (the event loop applies it, or opens the gate again when it
// cannot) or opens it again and tries 3 s later. Each change of what it
// waits for is logged once. A package that fails to download, to check or
// to unpack is remembered, said once in a desktop toast, and not fetched
// again while the feed offers it; the program goes on. A package that the
// data folder's disk has no room for (its size and the margin) is not
// fetched, or stops coming in: the wait is logged once, and a later check
// fetches it only when the room is there. Ends when the manager cannot be
// created, after the hand-over, or when the sleeper says to end.
void update_check_thread(SharedConfigPtr config, EventProxyPtr proxy, UpdateThreadDeps deps);

// Starts the thread, detached, with this machine's manager, clock and game
// test and the program's work gate.
void spawn_update_check(SharedConfigPtr config, EventProxyPtr proxy);

// Applies the update of an UpdateReady event and restarts; the error text when
// it could not (the program then goes on running, and the package is
// remembered as refused).
std::string apply_update(const ev::UpdateReady& event);

// The installer step at the very start of the process: "--tarvo-installed
// <version>", "--tarvo-uninstall <version>", "--tarvo-updated <version>" and
// "--tarvo-obsolete <version>" run their hook and give the status to end the
// process with; the first-run marker of an install raises the first-run flag.
std::optional<int> self_update_step(const std::vector<std::string>& args);
// The same for the given program file instead of the running one.
std::optional<int> self_update_step(const std::vector<std::string>& args, const std::filesystem::path& program);

}  // namespace tarvo
