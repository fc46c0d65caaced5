// Start-up of the program, in its fixed order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "bus/event_proxy.h"
#include "host/event_loop.h"

namespace tarvo {

// What the first start-up steps hand on to the rest of start-up.
struct CoreStart {
    SharedConfigPtr config;
    bool show_at_start = false;  // open the main window at once
};

// The start-up steps that run once this process is the one instance: the
// migration from the previous product, the first log line, the settings, and
// the autostart entry with the first-start rule.
CoreStart start_core();

// The updater's parts of start-up, filled by the program's entry point: the
// installer step before anything else (a status ends the process), the
// update thread, and applying a handed-over update.
struct SelfUpdateHooks {
    std::function<std::optional<int>(const std::vector<std::string>& args)> startup_step;
    std::function<void(SharedConfigPtr, EventProxyPtr)> spawn_check;
    std::function<std::string(const ev::UpdateReady&)> apply;
};
void set_self_update_hooks(SelfUpdateHooks hooks);

// Looks at each loop event on the UI thread before the handler does. The
// program sets none; a test build of the program sets one to hold the UI
// thread on request.
using LoopEventProbe = std::function<void(const LoopEvent&)>;
void set_loop_event_probe(LoopEventProbe probe);

int run_main(int argc, char** argv);

}  // namespace tarvo
