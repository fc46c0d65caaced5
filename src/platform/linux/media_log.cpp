// FFmpeg's log goes through one callback for the whole process. Messages may
// come in pieces (a line ended by a later call), so each thread gathers its
// own pieces until the line feed. A library that warns in a loop (a damaged
// file read frame by frame) is held to a few lines a minute.
#include "platform/media_log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "base/handler_slot.h"
#include "platform/linux/av_log_route.h"

extern "C" {
#include <libavutil/log.h>
}

namespace tarvo::platform {

namespace {

constexpr size_t kLineMax = 1000;
constexpr int kLinesPerMinute = 30;

HandlerSlot<void(std::string_view)>& handler_slot() {
    static HandlerSlot<void(std::string_view)> slot;
    return slot;
}

thread_local int t_quiet = 0;
thread_local std::string t_pending;

// Whether one more line fits in this minute's allowance.
bool within_budget() {
    static std::mutex mutex;
    static std::chrono::steady_clock::time_point window_start;
    static int used = 0;
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (used == 0 || now - window_start >= std::chrono::minutes(1)) {
        window_start = now;
        used = 0;
    }
    return ++used <= kLinesPerMinute;
}

void deliver(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || !within_budget()) return;
    if (auto handler = handler_slot().get()) handler(line);
}

void log_callback(void* context, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING || t_quiet > 0 || level > av_log_get_level()) return;
    char text[kLineMax + 1];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);

    if (t_pending.empty()) {
        t_pending = "FFmpeg";
        const AVClass* cls = context ? *static_cast<const AVClass* const*>(context) : nullptr;
        if (cls && cls->item_name) t_pending += std::string(" [") + cls->item_name(context) + "]";
        t_pending += " : ";
    }
    t_pending += text;
    for (size_t end; (end = t_pending.find('\n')) != std::string::npos;) {
        std::string line = t_pending.substr(0, end);
        t_pending.erase(0, end + 1);
        deliver(std::move(line));
        // What follows a line feed within one call is a new message of the same context.
        if (!t_pending.empty()) t_pending = "FFmpeg : " + t_pending;
    }
    if (t_pending.size() > kLineMax) deliver(std::exchange(t_pending, {}));
}

}  // namespace

void route_av_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(log_callback); });
}

AvLogQuiet::AvLogQuiet() { ++t_quiet; }
AvLogQuiet::~AvLogQuiet() { --t_quiet; }

void route_media_log(std::function<void(std::string_view)> handler) {
    route_av_log();
    handler_slot().set(std::move(handler));
}

}  // namespace tarvo::platform
