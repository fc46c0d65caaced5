// Which game the user is playing: the configured community game by its
// process name, else the focused window of a program installed as a game.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/game_store.h"
#include "platform/process_list.h"
#include "platform/window_list.h"

namespace tarvo {

struct DetectedGame {
    std::string name;               // display name
    platform::WindowId window = 0;  // its top-level window
};

// Detection over one set of system sources. The system's list of games is
// read again at most every 300 s and kept between calls; every other answer
// is read afresh on each call. Safe to use from several threads.
class GameDetector {
public:
    using Clock = std::function<int64_t()>;  // monotonic time in 100-ns units

    GameDetector(platform::ProcessSource& processes, platform::WindowSource& windows, platform::GameStore& store,
                 Clock clock);

    // The community game's window, named "Skarnel", when a process named like
    // game_process shows one; else the focused window when its executable is
    // no launcher or helper, lies in a game library folder or on the system's
    // list of games, and the window is at least 640 x 360.
    std::optional<DetectedGame> detect_game(std::string_view game_process);

    // The largest visible top-level window without an owner among the
    // processes whose executable name contains name (letter case ignored); of
    // equal largest ones the first enumerated. A blank name matches nothing.
    std::optional<platform::WindowId> find_process_window(std::string_view name);

    // True when some process's executable name contains name, letter case
    // ignored. A blank name matches nothing.
    bool process_running(std::string_view name);

    // The window's title, at most 255 characters; empty when it has none.
    std::string window_title(platform::WindowId window);

private:
    bool in_game_list(const std::string& lower_path);

    platform::ProcessSource& processes_;
    platform::WindowSource& windows_;
    platform::GameStore& store_;
    Clock clock_;

    std::mutex cache_mutex_;
    std::optional<int64_t> cache_loaded_at_;
    std::unordered_set<std::string> cache_paths_;
};

// The detector of this machine (system processes, windows and game list).
GameDetector& system_game_detector();

std::optional<DetectedGame> detect_game(std::string_view game_process);
std::optional<platform::WindowId> find_process_window(std::string_view name);
bool process_running(std::string_view name);
std::string window_title(platform::WindowId window);

}  // namespace tarvo
