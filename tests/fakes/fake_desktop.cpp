/*
 * Keeps the fake desktop as two in-memory lists, processes and windows, and answers each platform
 * query from them. Window lookups go through find, a linear scan by id, so an unknown id gives
 * nullopt or false. Ending a process also drops its windows and clears the focus if it pointed at
 * one of them.
 */
#include "fakes/fake_desktop.h"

namespace tarvo::test {

void FakeDesktop::add_process(int64_t pid, const std::string& exe_path) {
    auto slash = exe_path.rfind('/');
    // The name is whatever follows the last slash, so "/usr/bin/game" gives "game". A path with no
    // slash is its own name.
    processes_.push_back({pid, 1, slash == std::string::npos ? exe_path : exe_path.substr(slash + 1), exe_path});
}

FakeWindow& FakeDesktop::add_window(platform::WindowId id, int64_t pid, int64_t width, int64_t height,
                                    std::optional<std::string> title) {
    FakeWindow w;
    w.entry.id = id;
    w.entry.pid = pid;
    w.entry.visible = true;
    w.entry.rect = platform::WindowRect{0, 0, width, height};
    w.title = std::move(title);
    // push_back on a deque keeps references handed out earlier valid, so the caller can hold the
    // returned window across later add_window calls.
    windows_.push_back(std::move(w));
    return windows_.back();
}

void FakeDesktop::end_process(int64_t pid) {
    std::erase_if(processes_, [pid](const platform::ProcessEntry& p) { return p.pid == pid; });
    std::erase_if(windows_, [pid](const FakeWindow& w) { return w.entry.pid == pid; });
    // The focus is reset only when the focused window no longer exists after the removal. Focus on
    // another process's window stays as it was.
    if (focused && !find(*focused)) focused.reset();
}

std::optional<std::vector<platform::ProcessEntry>> FakeDesktop::processes() {
    if (process_list_fails) return std::nullopt;
    return processes_;
}

std::optional<std::string> FakeDesktop::executable_path(int64_t pid) {
    for (const auto& p : processes_) {
        // Entries with an empty path are skipped, so such a pid gives nullopt just like an unknown
        // one.
        if (p.pid == pid && !p.exe_path.empty()) return p.exe_path;
    }
    return std::nullopt;
}

std::vector<platform::WindowEntry> FakeDesktop::top_level_windows() {
    std::vector<platform::WindowEntry> out;
    for (const auto& w : windows_) out.push_back(w.entry);
    return out;
}

std::optional<platform::WindowId> FakeDesktop::foreground_window() { return focused; }

const FakeWindow* FakeDesktop::find(platform::WindowId window) const {
    for (const auto& w : windows_) {
        if (w.entry.id == window) return &w;
    }
    return nullptr;
}

std::optional<int64_t> FakeDesktop::window_pid(platform::WindowId window) {
    auto* w = find(window);
    // A pid of 0 counts as having no owning process.
    if (!w || w->entry.pid == 0) return std::nullopt;
    return w->entry.pid;
}

std::optional<platform::WindowRect> FakeDesktop::window_rect(platform::WindowId window) {
    auto* w = find(window);
    if (!w) return std::nullopt;
    return w->entry.rect;
}

std::optional<std::string> FakeDesktop::window_title(platform::WindowId window) {
    auto* w = find(window);
    if (!w) return std::nullopt;
    return w->title;
}

bool FakeDesktop::window_exists(platform::WindowId window) { return find(window) != nullptr; }

std::vector<std::string> FakeDesktop::registered_game_paths() {
    // Counted on every call, so tests can check how often the game list was fetched.
    ++game_list_reads;
    return game_list;
}

}  // namespace tarvo::test
