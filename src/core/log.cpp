#include "core/log.h"
#include "core/log_text.h"

#include <algorithm>
#include <cstdio>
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

std::string log_text(std::string_view message) {
    std::string out;
    out.reserve(std::min(message.size(), kLogTextMax) + 8);
    size_t i = 0;
    for (; i < message.size() && out.size() < kLogTextMax; ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c >= 0x20 && c != 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    if (i < message.size()) {
        // A character split by the cut goes whole: back to before its first byte.
        if ((static_cast<unsigned char>(message[i]) & 0xC0) == 0x80) {
            while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
            if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
        }
        out += "…";
    }
    return out;
}

void write_log(std::string_view message) {
    std::string line = "[" + std::to_string(unix_seconds()) + "] ";
    line += log_text(message);
    line.push_back('\n');

    std::lock_guard lock(g_log_mutex);
    fs::path dir = data_dir();
    fs::path log = dir / "tarvostudio.log";
    std::error_code ec;
    auto size = fs::file_size(log, ec);
    if (!ec && size > kRotateAbove) fs::rename(log, dir / "tarvostudio.old.log", ec);

    // One write per line on an append-only file: other processes appending
    // to the same log do not tear it either.
    // A log that cannot be written (a full or read-only data folder) leaves
    // the line on the standard error, which a desktop session keeps.
    if (!platform::append_to_file(log, line)) (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

void log_media_messages() {
    platform::route_media_log([](std::string_view line) { write_log(line); });
}

}  // namespace tarvo
