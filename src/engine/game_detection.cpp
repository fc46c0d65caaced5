#include "engine/game_detection.h"

#include <array>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "engine/game_name.h"
#include "base/utf8_text.h"

namespace tarvo {

namespace {

// Launchers, stores, recorders and this application: never the game itself.
// Compared with the whole lower-cased stem of the executable.
constexpr std::array<std::string_view, 24> kLauncherStems = {
    "upc", "steam", "obs64", "medal", "origin", "explorer", "tarvostudio", "eadesktop", "tarvoclipper",
    "battle.net", "riotclientux", "galaxyclient", "rsi launcher", "steamwebhelper", "ubisoftconnect",
    "leagueclientux", "epicgameslauncher", "riotclientservices",
    // Linux launchers and recorders with windows of their own.
    "obs", "heroic", "lutris", "itch", "minigalaxy", "bottles",
};

// Helpers that ship inside game folders; sought inside the lower-cased stem.
constexpr std::array<std::string_view, 6> kHelperFragments = {"crash", "launcher", "unins", "setup", "updater",
                                                               "redist"};

// Game library folders, sought inside the lower-cased full path. The Windows
// store folders also appear as paths inside Wine prefixes (drive_c/...).
constexpr std::array<std::string_view, 12> kStoreFolders = {
    "/steamapps/common/",
    "/epic games/",
    "/riot games/",
    "/xboxgames/",
    "/gog galaxy/games/",
    "/gog games/",
    "/ubisoft game launcher/games/",
    "/ea games/",
    "/origin games/",
    "/battlestate games/",
    // Linux: ~/Games (Lutris, Heroic's ~/Games/Heroic, hand installs) and
    // the distribution's games folders (/usr/games, /usr/local/games).
    "/games/",
    // itch.io app installs.
    "/itch/apps/",
};

constexpr int64_t kGameListLifetimeSeconds = 299;  // reloaded once more than this has passed
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kMinGameWidth = 640;
constexpr int64_t kMinGameHeight = 360;
constexpr std::size_t kMaxTitleChars = 255;

// The lower-cased name to look for; nothing for a blank name, which must not
// match every process.
std::optional<std::string> wanted_name(std::string_view name) {
    if (trim_unicode_space(valid_utf8(name)).empty()) return std::nullopt;
    return lower_utf8(name);
}

bool name_matches(const platform::ProcessEntry& p, const std::string& wanted) {
    return lower_utf8(p.exe_name).find(wanted) != std::string::npos;
}

std::unordered_set<int64_t> matching_pids(platform::ProcessSource& source, const std::string& wanted) {
    std::unordered_set<int64_t> pids;
    auto list = source.processes();
    if (!list) return pids;
    for (const auto& p : *list) {
        if (name_matches(p, wanted)) pids.insert(p.pid);
    }
    return pids;
}

struct BestWindow {
    std::optional<platform::WindowId> window;
    int64_t area = 0;
};

// A window has an owner when it is a transient of another top-level window
// of the list. A transient of the root window (SDL marks its windows so), of
// itself or of a window that is not listed is owned by no window.
bool has_owner(const platform::WindowEntry& w, const std::unordered_set<platform::WindowId>& listed) {
    return w.transient_for != 0 && w.transient_for != w.id && listed.count(w.transient_for) > 0;
}

// One step of the window walk of find_process_window.
void collect_process_window(const platform::WindowEntry& w, bool owned, const std::unordered_set<int64_t>& pids,
                            BestWindow& best) {
    if (!pids.count(w.pid) || !w.visible || owned || !w.rect) return;
    int64_t area = (w.rect->right - w.rect->left) * (w.rect->bottom - w.rect->top);
    if (area > 0 && (!best.window || area > best.area)) {
        best.window = w.id;
        best.area = area;
    }
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
    for (auto part : parts) {
        if (text.find(part) != std::string_view::npos) return true;
    }
    return false;
}

template <std::size_t N>
bool equals_any(std::string_view text, const std::array<std::string_view, N>& names) {
    for (auto name : names) {
        if (text == name) return true;
    }
    return false;
}

}  // namespace

GameDetector::GameDetector(platform::ProcessSource& processes, platform::WindowSource& windows,
                           platform::GameStore& store, Clock clock)
    : processes_(processes), windows_(windows), store_(store), clock_(std::move(clock)) {}

std::optional<platform::WindowId> GameDetector::find_process_window(std::string_view name) {
    auto wanted = wanted_name(name);
    if (!wanted) return std::nullopt;
    auto pids = matching_pids(processes_, *wanted);
    if (pids.empty()) return std::nullopt;
    const auto windows = windows_.top_level_windows();
    std::unordered_set<platform::WindowId> listed;
    for (const auto& w : windows) listed.insert(w.id);
    BestWindow best;
    for (const auto& w : windows) collect_process_window(w, has_owner(w, listed), pids, best);
    return best.window;
}

bool GameDetector::process_running(std::string_view name) {
    auto wanted = wanted_name(name);
    if (!wanted) return false;
    auto list = processes_.processes();
    if (!list) return false;
    for (const auto& p : *list) {
        if (name_matches(p, *wanted)) return true;
    }
    return false;
}

std::string GameDetector::window_title(platform::WindowId window) {
    auto title = windows_.window_title(window);
    if (!title) return {};
    std::string valid = valid_utf8(*title);
    return std::string(utf8_prefix(valid, kMaxTitleChars));
}

bool GameDetector::in_game_list(const std::string& lower_path) {
    std::lock_guard lock(cache_mutex_);
    int64_t now = clock_();
    if (!cache_loaded_at_ || (now - *cache_loaded_at_) / kTicksPerSecond > kGameListLifetimeSeconds) {
        std::unordered_set<std::string> paths;
        for (const auto& p : store_.registered_game_paths()) paths.insert(lower_utf8(p));
        cache_paths_ = std::move(paths);
        cache_loaded_at_ = now;
    }
    return cache_paths_.count(lower_path) > 0;
}

std::optional<DetectedGame> GameDetector::detect_game(std::string_view game_process) {
    if (auto w = find_process_window(game_process)) return DetectedGame{"Skarnel", *w};

    auto fg = windows_.foreground_window();
    if (!fg || *fg == 0) return std::nullopt;
    auto pid = windows_.window_pid(*fg);
    if (!pid) return std::nullopt;
    auto raw_path = processes_.executable_path(*pid);
    if (!raw_path || raw_path->empty()) return std::nullopt;

    std::string path = valid_utf8(*raw_path);
    std::string lower = lower_utf8(path);
    std::string_view stem = name_without_extension(path_file_name(lower));

    if (equals_any(stem, kLauncherStems)) return std::nullopt;
    if (contains_any(stem, kHelperFragments)) return std::nullopt;
    if (!contains_any(std::string_view(lower), kStoreFolders) && !in_game_list(lower)) return std::nullopt;

    auto rect = windows_.window_rect(*fg);
    if (!rect || rect->right - rect->left < kMinGameWidth || rect->bottom - rect->top < kMinGameHeight) {
        return std::nullopt;
    }
    return DetectedGame{game_name_from_path(path, window_title(*fg)), *fg};
}

GameDetector& system_game_detector() {
    static GameDetector detector(platform::system_processes(), platform::system_windows(),
                                 platform::system_game_store(), [] { return monotonic_100ns(); });
    return detector;
}

std::optional<DetectedGame> detect_game(std::string_view game_process) {
    return system_game_detector().detect_game(game_process);
}

std::optional<platform::WindowId> find_process_window(std::string_view name) {
    return system_game_detector().find_process_window(name);
}

bool process_running(std::string_view name) { return system_game_detector().process_running(name); }

std::string window_title(platform::WindowId window) { return system_game_detector().window_title(window); }

}  // namespace tarvo
