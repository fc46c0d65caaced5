// The program's command line: which test mode runs, with the items that
// follow its option, and whether this launch waits for the previous
// instance to end.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace tarvo {

enum class LaunchMode {
    Normal,      // the program itself
    SceneTest,   // "--scenetest" background image, output folder
    SelfTest,    // "--selftest" [seconds] [process name]
    StreamTest,  // "--streamtest" [address] [key] [seconds] [process name]
    Quit,        // "--scenetest" without its two items: nothing to do
};

struct CommandLine {
    LaunchMode mode = LaunchMode::Normal;
    std::vector<std::string> mode_args;  // every item after the mode's option
    bool restart = false;                // "--restart", only in Normal mode
    bool show = false;                   // "--show" with "--restart": open the window at start
};

// Options are whole arguments, matched exactly (case-sensitive), each at its
// first occurrence anywhere in the list (item 0, the program, included).
// "--scenetest" wins over "--selftest", which wins over "--streamtest";
// "--restart" counts only when none of them is present. Anything else is
// ignored.
CommandLine parse_command_line(std::span<const std::string> args);

}  // namespace tarvo
