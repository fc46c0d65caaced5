/*
 * Keeps the session's autostart entry under one fixed id through the platform layer, and keeps the
 * installer's first-run signal in an atomic flag.
 */
#include "core/autostart.h"

#include <atomic>

#include "platform/autostart.h"

namespace tarvo {

namespace {
constexpr std::string_view kEntryId = "tarvo-studio";
constexpr std::string_view kEntryName = "Tarvo Studio";
std::atomic<bool> g_first_run{false};
}  // namespace

void set_autostart(bool enable) {
    if (!enable) {
        platform::remove_autostart_entry(kEntryId);
        return;
    }
    auto exe = platform::current_executable();
    // Without the executable's path nothing is written, and any entry already there stays.
    if (!exe) return;
    platform::write_autostart_entry(kEntryId, kEntryName, *exe);
}

bool autostart_enabled() { return platform::autostart_entry_present(kEntryId); }

void on_installed_hook(std::string_view) { set_autostart(true); }
void on_uninstall_hook(std::string_view) { set_autostart(false); }
// Nothing shown lowers the flag again.
void on_first_run_hook(std::string_view) { g_first_run = true; }

bool first_run_flag() { return g_first_run; }

}  // namespace tarvo
