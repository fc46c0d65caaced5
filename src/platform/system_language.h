// The language of the system's own texts (error messages of the C library
// and of the toolkit) inside the program's French messages.
#pragma once

#include <string>

namespace tarvo::platform {

// Takes the user's locale for the whole process, then French for the
// system's messages when the user's language is not French and a French
// locale is installed (the interface is French whatever the locale);
// numbers keep the C form. Call once at the very start, before any thread
// and before the windowing toolkit starts. Returns the locale name the
// messages now use. The language list it sets is this process's alone: the
// programs it starts get the user's back (child_environment.h).
std::string use_system_messages_in_french();

}  // namespace tarvo::platform
