// Start-up of the program, in its fixed order.
#pragma once

#include "core/config.h"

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

int run_main(int argc, char** argv);

}  // namespace tarvo
