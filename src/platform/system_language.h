// The language of the system's own texts (error messages of the C library
// and of the toolkit) inside the program's French messages.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvo::platform {

// Takes the user's locale for the whole process, then French for the
// system's messages when the user's language is not French and a French
// locale is installed (the interface is French whatever the locale);
// numbers keep the C form. Call once at the very start, before any thread
// and before the windowing toolkit starts. Returns the locale name the
// messages now use.
std::string use_system_messages_in_french();

// The programs this one starts (the browser, the file manager, a new copy of
// itself) get the user's own environment: the language list as it stood
// before use_system_messages_in_french set it for this process alone.
struct UserLanguageList {
    bool changed = false;              // this process's LANGUAGE differs from the user's
    std::optional<std::string> value;  // the user's LANGUAGE; nothing when it was unset
};
UserLanguageList user_language_list();

// This process's environment with the user's language list back, as
// "NAME=value" entries for a child process.
std::vector<std::string> child_environment();

}  // namespace tarvo::platform
