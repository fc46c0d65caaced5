#include "platform/system_language.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

#include <langinfo.h>

#include <gtk/gtk.h>

#include "platform/child_environment.h"

namespace tarvo::platform {

std::string use_system_messages_in_french() {
    std::setlocale(LC_ALL, "");
    // Decimal points stay points in every number the program reads and writes.
    std::setlocale(LC_NUMERIC, "C");
    // Messages come in the character set of LC_CTYPE: the program's texts are UTF-8.
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
    UserLanguageList user;
    const char* current = std::setlocale(LC_MESSAGES, nullptr);
    if (!current || std::strncmp(current, "fr", 2) != 0) {
        for (const char* french : {"fr_FR.UTF-8", "fr_FR.utf8", "fr_BE.UTF-8", "fr_CA.UTF-8", "fr_CH.UTF-8"}) {
            if (std::setlocale(LC_MESSAGES, french)) {
                // A language list of the user's would still win over the locale;
                // the user's own goes back to the programs this one starts.
                const char* users = std::getenv("LANGUAGE");
                user.changed = true;
                if (users) user.value = users;
                ::setenv("LANGUAGE", "fr", 1);
                break;
            }
        }
    }
    keep_user_language_list(user);
    // The toolkit would set the whole locale from the environment again.
    gtk_disable_setlocale();
    const char* now = std::setlocale(LC_MESSAGES, nullptr);
    return now ? now : "";
}

}  // namespace tarvo::platform
