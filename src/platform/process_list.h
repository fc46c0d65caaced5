// The running processes of the user: id, parent, executable file name and
// full path. Processes of other users (another real user id) are not seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::platform {

struct ProcessEntry {
    int64_t pid = 0;
    int64_t parent = 0;
    // The executable's file name and full path, as bytes from the system (not
    // necessarily valid UTF-8). For a Windows program run through Wine it is
    // the .exe that Wine runs, not Wine's loader. The path is empty when the
    // system does not tell it.
    std::string exe_name;
    std::string exe_path;
};

class ProcessSource {
public:
    virtual ~ProcessSource() = default;
    // Every running process of the user at this moment; nothing when the
    // list cannot be read.
    virtual std::optional<std::vector<ProcessEntry>> processes() = 0;
    // The full path of one process's executable; nothing when the process is
    // gone, belongs to another user or cannot be inspected.
    virtual std::optional<std::string> executable_path(int64_t pid) = 0;
};

// The processes of this machine.
ProcessSource& system_processes();

}  // namespace tarvo::platform
