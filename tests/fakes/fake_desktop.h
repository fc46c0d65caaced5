// A desktop described by the test: processes, top-level windows (in
// enumeration order), the focused window and the system's list of games.
// Stands in for the process, window and game-store sources of the platform.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/game_store.h"
#include "platform/process_list.h"
#include "platform/window_list.h"

namespace tarvo::test {

struct FakeWindow {
    platform::WindowEntry entry;
    std::optional<std::string> title;
};

class FakeDesktop final : public platform::ProcessSource, public platform::WindowSource, public platform::GameStore {
public:
    // A process; its executable's file name is the path's last component.
    void add_process(int64_t pid, const std::string& exe_path);
    // A visible, unowned window of pid with the given size at (0, 0).
    FakeWindow& add_window(platform::WindowId id, int64_t pid, int64_t width, int64_t height,
                           std::optional<std::string> title = std::nullopt);
    // The process and its windows end.
    void end_process(int64_t pid);

    bool process_list_fails = false;
    std::optional<platform::WindowId> focused;
    std::vector<std::string> game_list;
    int game_list_reads = 0;

    std::optional<std::vector<platform::ProcessEntry>> processes() override;
    std::optional<std::string> executable_path(int64_t pid) override;
    std::vector<platform::WindowEntry> top_level_windows() override;
    std::optional<platform::WindowId> foreground_window() override;
    std::optional<int64_t> window_pid(platform::WindowId window) override;
    std::optional<platform::WindowRect> window_rect(platform::WindowId window) override;
    std::optional<std::string> window_title(platform::WindowId window) override;
    bool window_exists(platform::WindowId window) override;
    std::vector<std::string> registered_game_paths() override;

private:
    const FakeWindow* find(platform::WindowId window) const;

    std::vector<platform::ProcessEntry> processes_;
    std::deque<FakeWindow> windows_;
};

}  // namespace tarvo::test
