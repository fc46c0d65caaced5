#include "core/log.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/clock.h"
#include "core/paths.h"
#include "platform/media_log.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {
constexpr std::uintmax_t kRotateAbove = 1'000'000;
// Lines of different threads never mix, and the log is moved aside once.
std::mutex g_log_mutex;
}  // namespace

void write_log(std::string_view message) {
    std::string line = "[" + std::to_string(unix_seconds()) + "] ";
    line.append(message);
    line.push_back('\n');

    std::lock_guard lock(g_log_mutex);
    fs::path dir = data_dir();
    fs::path log = dir / "tarvostudio.log";
    std::error_code ec;
    auto size = fs::file_size(log, ec);
    if (!ec && size > kRotateAbove) fs::rename(log, dir / "tarvostudio.old.log", ec);

    // One write per line on an append-only descriptor: other processes
    // appending to the same log do not tear it either.
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
}

void log_media_messages() {
    platform::route_media_log([](std::string_view line) { write_log(line); });
}

}  // namespace tarvo
