// Processes from /proc, the user's own only: those whose real user id is
// ours. A process's executable is the target of /proc/PID/exe; for Wine's
// loaders it is the .exe on the command line. Processes whose executable
// cannot be read (kernel threads) keep the short name from /proc/PID/stat
// and no path.
#include "platform/process_list.h"

#include <dirent.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "platform/linux/proc_read.h"
#include "platform/linux/wine_exe.h"

namespace tarvo::platform {

namespace {

std::string proc_file(int64_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// Any failure to open or read gives nullopt; the errno is not kept.
std::optional<std::string> read_whole(const std::string& path) {
    ProcRead read = read_proc_file(path.c_str());
    if (read.error != 0) return std::nullopt;
    return std::move(read.text);
}

// readlink adds no terminating zero and does not report truncation, so a result that fills the
// whole buffer may be cut. In that case the buffer doubles and the read repeats until the length
// is below the size, so a 4096-byte result is retried with 8192 bytes.
std::optional<std::string> read_link(const std::string& path) {
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// Zero-separated fields (cmdline, environ).
std::vector<std::string> split_zero(const std::string& data) {
    std::vector<std::string> out;
    size_t start = 0;
    // A final zero ends the last field without adding an empty one, so "a\0b\0" gives {"a", "b"},
    // while "a\0\0b" keeps an empty field between them.
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        out.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& e : env) {
        // The name must be followed by '=', so HOMEDIR=x does not match HOME. The first match
        // wins, and a missing name gives an empty string, the same as an empty value.
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
            return e.substr(name.size() + 1);
        }
    }
    return {};
}

std::string file_name_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The target of /proc/PID/exe without the kernel's mark for a replaced file.
std::optional<std::string> exe_link(int64_t pid) {
    auto target = read_link(proc_file(pid, "exe"));
    if (!target) return std::nullopt;
    constexpr std::string_view deleted = " (deleted)";
    // Only a strict suffix is cut, so a target that is nothing but the mark stays as it is.
    if (target->size() > deleted.size() && target->ends_with(deleted)) target->resize(target->size() - deleted.size());
    return target;
}

// The program that a Wine loader process runs, when its arguments name one.
std::optional<WineProgram> wine_program_of(int64_t pid) {
    auto cmdline = read_whole(proc_file(pid, "cmdline"));
    if (!cmdline) return std::nullopt;
    // An unreadable environ counts as an empty environment rather than failing the lookup.
    auto env = split_zero(read_whole(proc_file(pid, "environ")).value_or(std::string()));
    std::string prefix = env_value(env, "WINEPREFIX");
    // An unset or empty WINEPREFIX falls back to HOME/.wine; with no HOME either, the prefix stays
    // empty.
    if (prefix.empty()) {
        std::string home = env_value(env, "HOME");
        if (!home.empty()) prefix = home + "/.wine";
    }
    std::string cwd = read_link(proc_file(pid, "cwd")).value_or(std::string());
    return wine_program(split_zero(*cmdline), prefix, cwd);
}

struct StatLine {
    std::string comm;
    int64_t parent = 0;
};

std::optional<StatLine> read_stat(int64_t pid) {
    auto data = read_whole(proc_file(pid, "stat"));
    if (!data) return std::nullopt;
    auto open = data->find('(');
    // The name itself may hold parentheses, so it ends at the last ')': "7 (a) b) S 1" gives comm
    // "a) b" and parent 1.
    auto close = data->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    StatLine s;
    s.comm = data->substr(open + 1, close - open - 1);
    // After ") " come the state and then the parent's id.
    size_t pos = close + 2;
    size_t space = data->find(' ', pos);
    if (space == std::string::npos) return std::nullopt;
    const char* first = data->data() + space + 1;
    const char* last = data->data() + data->size();
    // A failed parse leaves the parent at 0.
    std::from_chars(first, last, s.parent);
    return s;
}

// The real user id of a process, from the "Uid:" line of its status.
std::optional<uid_t> real_uid(int64_t pid) {
    auto data = read_whole(proc_file(pid, "status"));
    if (!data) return std::nullopt;
    // The leading newline keeps the match to the start of a line. That line lists the real,
    // effective, saved and filesystem ids, and only the first is read.
    const auto at = data->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    const char* p = data->data() + at + 5;
    const char* end = data->data() + data->size();
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    unsigned long uid = 0;
    auto [ptr, ec] = std::from_chars(p, end, uid);
    if (ec != std::errc() || ptr == p) return std::nullopt;
    return static_cast<uid_t>(uid);
}

// A process whose status cannot be read gives nullopt, which never equals getuid(), so it counts
// as not ours.
bool own_process(int64_t pid) { return real_uid(pid) == ::getuid(); }

std::optional<int64_t> pid_of(const char* name) {
    int64_t pid = 0;
    const char* end = name + std::char_traits<char>::length(name);
    auto [ptr, ec] = std::from_chars(name, end, pid);
    // Only whole, positive decimal names pass, so entries such as "self" or "sys" are skipped.
    if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
    return pid;
}

class ProcFsProcesses final : public ProcessSource {
public:
    std::optional<std::vector<ProcessEntry>> processes() override {
        // closedir is the deleter, so the directory is closed on every return.
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
        if (!dir) return std::nullopt;
        std::vector<ProcessEntry> out;
        while (dirent* d = ::readdir(dir.get())) {
            auto pid = pid_of(d->d_name);
            // Ownership is checked before stat is read, so another user's process costs only its
            // status read.
            if (!pid || !own_process(*pid)) continue;
            auto stat = read_stat(*pid);
            if (!stat) continue;  // gone since the folder was read
            ProcessEntry e;
            e.pid = *pid;
            e.parent = stat->parent;
            if (auto path = executable_path(*pid)) {
                e.exe_path = *path;
                e.exe_name = file_name_of(*path);
            } else {
                e.exe_name = stat->comm;
            }
            out.push_back(std::move(e));
        }
        return out;
    }

    std::optional<std::string> executable_path(int64_t pid) override {
        // Checked here as well, so a pid given directly to this method gets no path unless its
        // process is ours.
        if (!own_process(pid)) return std::nullopt;
        auto exe = exe_link(pid);
        if (!exe) return std::nullopt;
        // A Wine loader whose arguments name no program keeps the loader's own path.
        if (is_wine_loader(file_name_of(*exe))) {
            if (auto program = wine_program_of(pid)) return program->path;
        }
        return exe;
    }
};

}  // namespace

ProcessSource& system_processes() {
    // One source for the whole program, built on the first call; C++ makes that first construction
    // thread-safe.
    static ProcFsProcesses source;
    return source;
}

}  // namespace tarvo::platform
