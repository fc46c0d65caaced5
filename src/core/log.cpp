#include "core/log.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "core/paths.h"
#include "platform/file_append.h"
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

    // One write per line on an append-only file: other processes appending
    // to the same log do not tear it either.
    (void)platform::append_to_file(log, line);
}

void log_media_messages() {
    platform::route_media_log([](std::string_view line) { write_log(line); });
}

}  // namespace tarvo
