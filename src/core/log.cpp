#include "core/log.h"
#include "core/log_text.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "base/clock.h"
#include "base/utf8_text.h"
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

namespace {

// The bytes of the valid UTF-8 character that starts `text`; 0 when the
// first byte does not start one, or starts a C1 control character (U+0080
// to U+009F, NEL among them), whose bytes are escaped one by one.
size_t utf8_char_size(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (n == 0 || n > text.size() || !is_valid_utf8(text.substr(0, n))) return 0;
    if (lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) return 0;
    return n;
}

}  // namespace

std::string log_text(std::string_view message, size_t max) {
    std::string out;
    out.reserve(std::min(message.size(), max) + 8);
    size_t i = 0;
    while (i < message.size()) {
        const auto c = static_cast<unsigned char>(message[i]);
        std::string_view piece;
        char escape[5] = {};
        size_t used = 1;
        if (c >= 0x20 && c < 0x7F) {
            piece = message.substr(i, 1);
        } else if (const size_t n = c >= 0x80 ? utf8_char_size(message.substr(i)) : 0; n > 0) {
            piece = message.substr(i, n);
            used = n;
        } else if (c == '\n') {
            piece = "\\n";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (c == '\t') {
            piece = "\\t";
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            escape[0] = '\\';
            escape[1] = 'x';
            escape[2] = kHex[c >> 4];
            escape[3] = kHex[c & 15];
            piece = std::string_view(escape, 4);
        }
        if (out.size() + piece.size() > max) break;
        out += piece;
        i += used;
    }
    if (i < message.size()) out += "…";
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
