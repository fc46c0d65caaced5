// The environment of the programs this one starts (the browser, the file
// manager, a new copy of itself): the user's own, not the language list this
// process took for its own messages.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvo::platform {

struct UserLanguageList {
    bool changed = false;              // this process's LANGUAGE differs from the user's
    std::optional<std::string> value;  // the user's LANGUAGE; nothing when it was unset
};

// Records the user's list before this process sets its own.
void keep_user_language_list(UserLanguageList list);
UserLanguageList user_language_list();

// This process's environment with the user's language list back, as
// "NAME=value" entries for a child process.
std::vector<std::string> child_environment();

}  // namespace tarvo::platform
