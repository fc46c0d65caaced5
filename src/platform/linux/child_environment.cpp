/*
 * Keeps the user's language list under a mutex and builds a child's environment from this
 * process's own. When the list is marked changed, every LANGUAGE entry is dropped and replaced by
 * the kept value, or by nothing if it has none.
 */
#include "platform/child_environment.h"

#include <cstring>
#include <mutex>

extern char** environ;

namespace tarvo::platform {

namespace {

struct Kept {
    std::mutex mutex;
    UserLanguageList list;
};

Kept& kept() {
    static Kept k;
    return k;
}

}  // namespace

void keep_user_language_list(UserLanguageList list) {
    std::lock_guard lock(kept().mutex);
    kept().list = std::move(list);
}

UserLanguageList user_language_list() {
    std::lock_guard lock(kept().mutex);
    return kept().list;
}

std::vector<std::string> child_environment() {
    const UserLanguageList user = user_language_list();
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        // The 9-character compare includes the equals sign, so a variable such as LANGUAGES= is
        // kept.
        if (user.changed && std::strncmp(*e, "LANGUAGE=", 9) == 0) continue;
        out.emplace_back(*e);
    }
    if (user.changed && user.value) out.push_back("LANGUAGE=" + *user.value);
    return out;
}

}  // namespace tarvo::platform
