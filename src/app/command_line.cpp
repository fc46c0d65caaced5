/*
 * Turns the argument list into a launch mode: the first test option found, tried in kModes order,
 * wins and takes every later argument as its items; otherwise only --restart and --show are read.
 */
#include "app/command_line.h"

#include <algorithm>

namespace tarvo {

CommandLine parse_command_line(std::span<const std::string> args) {
    struct Option {
        const char* name;
        LaunchMode mode;
    };
    static constexpr Option kModes[] = {
        {"--scenetest", LaunchMode::SceneTest},
        {"--selftest", LaunchMode::SelfTest},
        {"--streamtest", LaunchMode::StreamTest},
    };
    CommandLine out;
    for (const Option& option : kModes) {
        auto at = std::find(args.begin(), args.end(), option.name);
        if (at == args.end()) continue;
        out.mode = option.mode;
        out.mode_args.assign(at + 1, args.end());
        // For example, "--scenetest bg.png" gives Quit with no items.
        if (out.mode == LaunchMode::SceneTest && out.mode_args.size() < 2) {
            out.mode = LaunchMode::Quit;
            out.mode_args.clear();
        }
        return out;
    }
    out.restart = std::find(args.begin(), args.end(), "--restart") != args.end();
    out.show = out.restart && std::find(args.begin(), args.end(), "--show") != args.end();
    return out;
}

}  // namespace tarvo
