// Runs a command line through the shell and collects its standard output, for
// tests that read files back with ffmpeg, ffprobe or pngcheck.
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace tarvo::test {

struct ToolResult {
    int exit_code = -1;
    std::string out;
};

inline ToolResult run_tool(const std::string& command) {
    ToolResult r;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, got);
    const int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline bool tool_available(const std::string& name) {
    return run_tool("command -v " + name + " >/dev/null 2>&1").exit_code == 0;
}

// A path as one single-quoted shell word.
inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

}  // namespace tarvo::test
