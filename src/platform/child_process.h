// Starting another program as a plain child process: same environment and
// working folder, the arguments handed over as they are (never through a
// shell), without waiting for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarvo::platform {

// Starts the program with the arguments (argv[0] is the program's path).
// The child is reaped when it ends, so it never lingers as a zombie of this
// process. Its process id, or nothing when it could not be started.
std::optional<pid_t> start_child(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tarvo::platform
