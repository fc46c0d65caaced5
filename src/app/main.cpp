// Program entry: the start-up steps in their order, with the updater.
#include "app/startup.h"
#include "app/updater.h"
#include "platform/termination_signals.h"

int main(int argc, char** argv) {
    // First of all: a library may have started a thread before main, and a
    // signal handed to it must still be taken.
    tarvo::platform::catch_termination_signals();
    tarvo::set_self_update_hooks(
        {[](const std::vector<std::string>& args) { return tarvo::self_update_step(args); }, tarvo::spawn_update_check,
         tarvo::apply_update});
    return tarvo::run_main(argc, argv);
}
