#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "core/paths.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {
constexpr std::uintmax_t kRotateAbove = 1'000'000;
std::mutex g_log_mutex;  // lines of different threads never mix, rotation happens once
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
    if (!ec && size > kRotateAbove) {
        fs::rename(log, dir / "tarvostudio.old.log", ec);
    }
    std::FILE* f = std::fopen(log.c_str(), "ab");
    if (!f) return;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

}  // namespace tarvo
