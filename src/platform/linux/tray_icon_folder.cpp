/*
 * Makes and cleans up the per-process folders that hold tray icon pictures, each named after the
 * process that made it. make_icon_folder builds the name from the process id and its start time
 * read from /proc, then lets mkdtemp add the random tail and create the folder. sweep_icon_folders
 * scans the same base folder and parses each name back into an id and start time. It compares
 * these with what /proc now reports for that id, so a folder is kept only while its maker still
 * runs. A reused id has a different start time, so its old folder is treated as ended.
 */
#include "platform/linux/tray_icon_folder.h"

#include "platform/linux/proc_read.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "tarvo-studio-tray-";

fs::path icon_folder_base() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty XDG_RUNTIME_DIR counts as unset, so the temporary folder is used instead.
    if (runtime && *runtime) return runtime;
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    // Falls back to /tmp when the library cannot name a temporary folder.
    return ec ? fs::path("/tmp") : temp;
}

// The start time of a process in clock ticks since boot (field 22 of
// /proc/PID/stat); none when no such process runs.
std::optional<unsigned long long> process_start(long pid) {
    // A process that does not exist gives text with no ')', which ends the parse with nothing
    // below.
    const std::string line = read_proc_file(("/proc/" + std::to_string(pid) + "/stat").c_str()).text;
    // The command name, in parentheses, may hold spaces: count from its end.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // The first field after ')' is field 3, the state. The loop steps one field at a time up to
    // 22. For "12 (a b) S 1 ..." the ')' of the name is skipped past, and "S" is field 3.
    std::size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (at < line.size() && line[at] == ' ') ++at;
        const std::size_t end = line.find(' ', at);
        if (field == 22) {
            unsigned long long start = 0;
            const char* last = line.data() + (end == std::string::npos ? line.size() : end);
            auto [ptr, ec] = std::from_chars(line.data() + at, last, start);
            // The start time must fill the whole field. Text such as "123x" or an empty field
            // yields none.
            if (ec != std::errc() || ptr != last) return std::nullopt;
            return start;
        }
        // A line that ends before field 22 yields none.
        if (end == std::string::npos) return std::nullopt;
        at = end;
    }
    return std::nullopt;
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The process id and start time of a name "tarvo-studio-tray-{pid}-{start}-XXXXXX".
std::optional<std::pair<long, unsigned long long>> folder_owner(std::string_view name) {
    // Example: "tarvo-studio-tray-4242-98765-a1B2c3" gives pid "4242", start "98765" and tail
    // "a1B2c3". A name with a single dash after the prefix is rejected.
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    const auto first = name.find('-');
    const auto second = first == std::string_view::npos ? first : name.find('-', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view pid = name.substr(0, first), start = name.substr(first + 1, second - first - 1),
                           random = name.substr(second + 1);
    // The tail must be exactly six characters, as mkdtemp writes for the six X of the pattern.
    if (!all_digits(pid) || !all_digits(start) || random.size() != 6) return std::nullopt;
    for (char c : random) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    }
    long p = 0;
    unsigned long long s = 0;
    // from_chars reports out-of-range digits as an error, so an id too large for long is rejected
    // rather than wrapped.
    if (std::from_chars(pid.data(), pid.data() + pid.size(), p).ec != std::errc() ||
        std::from_chars(start.data(), start.data() + start.size(), s).ec != std::errc()) {
        return std::nullopt;
    }
    return std::pair{p, s};
}

}  // namespace

IconFolder make_icon_folder() {
    const long pid = static_cast<long>(::getpid());
    // If /proc cannot be read, the name carries start 0.
    const auto start = process_start(pid);
    std::string pattern = (icon_folder_base() / (std::string(kPrefix) + std::to_string(pid) + "-" +
                                                 std::to_string(start.value_or(0)) + "-XXXXXX"))
                              .string();
    // mkdtemp rewrites the X characters in place, so it needs a writable, NUL-terminated copy
    // rather than the string's own text.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // The error text comes from errno as mkdtemp left it.
    if (!::mkdtemp(buffer.data())) return {{}, std::strerror(errno)};
    return {fs::path(buffer.data()), {}};
}

void sweep_icon_folders() {
    const fs::path base = icon_folder_base();
    std::error_code ec;
    std::vector<fs::path> ended;
    // A base folder that cannot be read, or an error midway, ends the scan quietly with what was
    // found so far.
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const auto owner = folder_owner(it->path().filename().string());
        if (!owner) continue;
        struct stat st {};
        // lstat does not follow links, so a link named like an icon folder is never treated as a
        // folder. Only folders owned by the effective user are considered.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // An optional with no value never equals a start time, so an id with no running process
        // counts as ended.
        if (process_start(owner->first) == owner->second) continue;  // still running
        ended.push_back(it->path());
    }
    // Folders are removed only after the scan, so the directory is not changed while it is being
    // iterated. Removal errors are ignored.
    for (const fs::path& folder : ended) {
        std::error_code rm_ec;
        fs::remove_all(folder, rm_ec);
    }
}

}  // namespace tarvo::platform
