#include "platform/system_language.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

#include <mutex>

#include <langinfo.h>

#include <gtk/gtk.h>

extern char** environ;

namespace tarvo::platform {

namespace {

struct SavedLanguage {
    std::mutex mutex;
    UserLanguageList user;
};

SavedLanguage& saved() {
    static SavedLanguage s;
    return s;
}

}  // namespace

std::string use_system_messages_in_french() {
    std::setlocale(LC_ALL, "");
    // Decimal points stay points in every number the program reads and writes.
    std::setlocale(LC_NUMERIC, "C");
    // Messages come in the character set of LC_CTYPE: the program's texts are UTF-8.
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
    {
        std::lock_guard lock(saved().mutex);
        saved().user = {};
    }
    const char* current = std::setlocale(LC_MESSAGES, nullptr);
    if (!current || std::strncmp(current, "fr", 2) != 0) {
        for (const char* french : {"fr_FR.UTF-8", "fr_FR.utf8", "fr_BE.UTF-8", "fr_CA.UTF-8", "fr_CH.UTF-8"}) {
            if (std::setlocale(LC_MESSAGES, french)) {
                // A language list of the user's would still win over the locale;
                // the user's own goes back to the programs this one starts.
                const char* users = std::getenv("LANGUAGE");
                {
                    std::lock_guard lock(saved().mutex);
                    saved().user.changed = true;
                    saved().user.value = users ? std::optional<std::string>(users) : std::nullopt;
                }
                ::setenv("LANGUAGE", "fr", 1);
                break;
            }
        }
    }
    // The toolkit would set the whole locale from the environment again.
    gtk_disable_setlocale();
    const char* now = std::setlocale(LC_MESSAGES, nullptr);
    return now ? now : "";
}

UserLanguageList user_language_list() {
    std::lock_guard lock(saved().mutex);
    return saved().user;
}

std::vector<std::string> child_environment() {
    const UserLanguageList user = user_language_list();
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        if (user.changed && std::strncmp(*e, "LANGUAGE=", 9) == 0) continue;
        out.emplace_back(*e);
    }
    if (user.changed && user.value) out.push_back("LANGUAGE=" + *user.value);
    return out;
}

}  // namespace tarvo::platform
