// The one way any layer ends the program: the application installs its
// ender (the gate's close-and-wait, then the exit with the status); without
// one the process ends at once with the status.
#pragma once

#include <functional>

namespace tarvo {

using ProgramEnder = std::function<void(int status)>;
void set_program_ender(ProgramEnder ender);

// Ends the program with `status` through the installed ender; never returns.
[[noreturn]] void end_program(int status);

}  // namespace tarvo
