/*
 * Fills the desktop services every build has by wrapping the banner, beep, reveal, game detection,
 * autostart read, stream stop and relaunch calls in lambdas; every other member of AppServices is
 * left empty.
 */
#include "host/app_context.h"

#include "core/autostart.h"
#include "engine/game_detection.h"
#include "host/banner.h"
#include "host/reveal.h"
#include "platform/autostart.h"
#include "platform/child_process.h"
#include "platform/global_hotkey.h"
#include "site/stream_control.h"

namespace tarvo {

AppServices default_services() {
    AppServices s;
    s.banner = [](std::string_view title, std::string_view subtitle, BannerKind kind) {
        show_banner(title, subtitle, kind);
    };
    s.beep = [] { platform::beep(); };
    s.reveal = [](std::string_view path) { reveal_in_explorer(path); };
    s.detect_game_name = [](std::string_view process) {
        auto game = detect_game(process);
        // A process that is not a known game gives an empty name.
        return game ? game->name : std::string();
    };
    s.autostart_enabled = [] { return autostart_enabled(); };
    s.spawn_stream_stop = [](std::string token) { spawn_stream_stop(std::move(token)); };
    s.relaunch = [](bool show_window) {
        std::vector<std::string> args = {"--restart"};
        if (show_window) args.push_back("--show");
        // Without a known executable path nothing starts; the start's result is dropped and the
        // new instance is not waited for.
        if (auto exe = platform::current_executable()) (void)platform::start_child(*exe, args);
    };
    return s;
}

}  // namespace tarvo
