// The running children of a process, found by name in /proc: the web
// processes that a window's web view starts, for the tests of their end.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarvo::test {

// The children of `parent` whose name begins with `prefix` (the name as the
// kernel keeps it, 15 bytes at most); a child that ended and waits to be
// reaped is not counted.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& prefix) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && comm.rfind(prefix, 0) == 0 && state != 'Z') found.push_back(std::stoi(name));
    }
    return found;
}

// Those of `pids` that are still running children of `parent` named with `prefix`.
inline std::vector<pid_t> still_running(pid_t parent, const std::string& prefix, const std::vector<pid_t>& pids) {
    const std::vector<pid_t> now = children_named(parent, prefix);
    std::vector<pid_t> out;
    for (pid_t pid : pids)
        if (std::find(now.begin(), now.end(), pid) != now.end()) out.push_back(pid);
    return out;
}

}  // namespace tarvo::test
