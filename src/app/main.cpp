// Program entry: the start-up steps in their order, with the updater.
#include "app/startup.h"
#include "app/updater.h"

int main(int argc, char** argv) {
    tarvo::set_self_update_hooks(
        {[](const std::vector<std::string>& args) { return tarvo::self_update_step(args); }, tarvo::spawn_update_check,
         tarvo::apply_update});
    return tarvo::run_main(argc, argv);
}
