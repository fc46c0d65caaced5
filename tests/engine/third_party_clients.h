// Real game-like windows from programs nobody here wrote, on an X server of
// the test's own:
//   - ffplay (SDL2) playing a generated test picture: SDL marks its window as
//     a transient of the root window;
//   - xmessage (Xt): its window names no process (_NET_WM_PID).
// The private server keeps these windows away from the other tests that run
// at the same time on the shared display, so a test may look for them by
// their plain program names.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/child_process.h"
#include "testkit/host_peers.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo::test {

// A third-party program showing one window titled `title` on the current
// DISPLAY; the constructor returns once the server says the window is viewable.
class ThirdPartyWindow {
public:
    static ThirdPartyWindow ffplay(const std::string& title, const std::string& size = "1280x720") {
        // No sound device is wanted: -an, and SDL's silent driver in case.
        ScopedEnv quiet("SDL_AUDIODRIVER", "dummy");
        return ThirdPartyWindow("/usr/bin/ffplay",
                                {"ffplay", "-loglevel", "error", "-nostats", "-an", "-f", "lavfi", "-i",
                                 "testsrc2=size=" + size + ":rate=30", "-window_title", title},
                                title);
    }

    static ThirdPartyWindow xmessage(const std::string& title) {
        return ThirdPartyWindow("/usr/bin/xmessage",
                                {"xmessage", "-title", title, "-geometry", "700x400+40+60", "Partie en cours"}, title);
    }

    static bool available() { return tool_available("ffplay") && tool_available("xmessage"); }

    ThirdPartyWindow(ThirdPartyWindow&&) = default;

    bool shown() const { return window_.has_value(); }
    uint64_t window() const { return window_.value_or(0); }
    pid_t pid() const { return process_->pid(); }
    void close() { process_->stop(); }

private:
    ThirdPartyWindow(const std::string& program, const std::vector<std::string>& argv, const std::string& title)
        : process_(std::make_unique<ChildProcess>(program, argv)) {
        if (!process_->started()) return;
        // The server's own view of the window: xwininfo names it by its title
        // and says when it is mapped and viewable.
        const std::regex id(R"(Window id: (0x[0-9a-fA-F]+))");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto info = run_tool("xwininfo -name " + shell_quote(title) + " 2>/dev/null");
            std::smatch m;
            if (info.exit_code == 0 && info.out.find("Map State: IsViewable") != std::string::npos &&
                std::regex_search(info.out, m, id)) {
                window_ = std::stoull(m[1], nullptr, 16);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::unique_ptr<ChildProcess> process_;
    std::optional<uint64_t> window_;
};

}  // namespace tarvo::test
