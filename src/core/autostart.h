// Starting with the user's session, and the installer hooks.
#pragma once

#include <string_view>

namespace tarvo {

// Writes the program's autostart entry with the running program's path
// (enable) or removes it. Failures leave things as they were, silently.
void set_autostart(bool enable);

// True when the program's autostart entry is there, whatever path it holds.
bool autostart_enabled();

// Installer hooks; the version is not used.
void on_installed_hook(std::string_view version);   // writes the autostart entry
void on_uninstall_hook(std::string_view version);   // removes it
void on_first_run_hook(std::string_view version);   // raises the first-run flag

// The first run after an installation: false until on_first_run_hook.
bool first_run_flag();

}  // namespace tarvo
