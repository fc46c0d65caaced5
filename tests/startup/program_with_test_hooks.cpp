// The program as main.cpp builds it, with one hook for the tests: a Show
// request whose activation token is "tarvo-test-hold-ui:{file}" holds the UI
// thread while {file} exists, after writing "{file}.held".
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/startup.h"
#include "app/updater.h"
#include "platform/termination_signals.h"

int main(int argc, char** argv) {
    tarvo::platform::catch_termination_signals();
    tarvo::set_self_update_hooks(
        {[](const std::vector<std::string>& args) { return tarvo::self_update_step(args); }, tarvo::spawn_update_check,
         tarvo::apply_update});
    tarvo::set_loop_event_probe([](const tarvo::LoopEvent& event) {
        const auto* app = std::get_if<tarvo::AppEvent>(&event);
        const auto* show = app ? std::get_if<tarvo::ev::Show>(app) : nullptr;
        constexpr std::string_view kHold = "tarvo-test-hold-ui:";
        if (!show || !show->activation_token.starts_with(kHold)) return;
        const std::filesystem::path file = show->activation_token.substr(kHold.size());
        std::ofstream(file.string() + ".held") << "held\n";
        while (std::filesystem::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    return tarvo::run_main(argc, argv);
}
