#include "core/startup.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include <mutex>

#include "core/autostart.h"
#include "core/log.h"
#include "core/migration.h"
#include "core/selftest.h"

namespace tarvo {

CoreStart start_core() {
    migrate_previous_install();
    write_log("Démarrage v" TARVO_VERSION);

    CoreStart out;
    out.config = std::make_shared<SharedConfig>(load_config());
    {
        std::lock_guard lock(out.config->mutex());
        Config& c = out.config->locked();
        if (c.initialized) {
            // Follows the program when it moved; an entry the user removed stays removed.
            if (autostart_enabled()) set_autostart(true);
            out.show_at_start = first_run_flag();
        } else {
            set_autostart(true);
            c.initialized = true;
            save_config(c);
            out.show_at_start = true;
        }
    }
    return out;
}

int run_main(int argc, char** argv) {
    const std::vector<std::string> items(argv, argv + argc);
    if (auto at = std::find(items.begin(), items.end(), "--selftest"); at != items.end()) {
        run_selftest(std::span<const std::string>(at + 1, items.end()));
        return 0;
    }
    CoreStart started = start_core();
    (void)started;
    return 0;
}

}  // namespace tarvo
