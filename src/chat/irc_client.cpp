/*
 * Runs the chat client's connection loop. irc_thread reads the main channel from the chat ring.
 * run_connection connects to the server that chat_server picks and sends the login lines. It then
 * loops: it brings the extra channel's JOIN or PART up to date, reads until a whole line arrives
 * and hands that line to chat_handle_line. The 500-ms read time-out gives each turn a chance to
 * see channel changes and to track silence. After every connection the thread marks the ring
 * disconnected and waits a back-off before the next attempt.
 */
#include "chat/irc_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/guarded.h"
#include "base/utf8_text.h"
#include "chat/chat_lines.h"
#include "chat/chat_state.h"
#include "core/log.h"
#include "platform/tcp_socket.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 8s;
constexpr auto kReadTick = 500ms;
constexpr auto kWaitStep = 250ms;
constexpr int64_t kKeepAliveAfterMs = 330'000;
constexpr int64_t kSilenceLimitMs = 360'000;
constexpr std::size_t kReadChunk = 8192;

// Empty until set_chat_client_sleeper; chat_client_sleeper then falls back to the real sleeper.
Guarded<SleeperPtr> g_sleeper;

// The text without Unicode white space at its end.
void trim_end(std::string& line) {
    std::string_view t = trim_unicode_space(line);
    if (t.empty()) {
        line.clear();
        return;
    }
    // The new length is the end of the trimmed view measured from the line's start, so the view
    // must point into line's own bytes; leading white space is kept.
    line.resize(static_cast<std::size_t>(t.data() + t.size() - line.data()));
}

// One connection to the chat server for the main channel. Nothing for a
// clean end (RECONNECT, main channel changed), else the error text.
std::optional<std::string> run_connection(const std::string& main, Sleeper& sleeper, uint32_t pid) {
    // Read once per attempt, so a changed environment counts from the next connection.
    const ChatServer server = chat_server();
    // The silence is counted from the connection attempt: the server may have
    // read the login and the clock may have moved before this thread goes on.
    int64_t last_line = sleeper.monotonic_millis();
    auto address = platform::resolve_host(server.host, std::to_string(server.port));
    if (!address) return address.error().text();
    auto connected = platform::connect_tcp(*address, kConnectTimeout);
    if (!connected) return connected.error().text();
    platform::TcpSocket& socket = *connected;
    (void)socket.set_nodelay(true);
    // The time-out bounds each read, so the loop below wakes at least every 500 ms even when the
    // chat is quiet.
    if (auto set = socket.set_receive_timeout(kReadTick); !set.ok()) return set.error().text();

    // A write or read that meets the closed connection says so in the chat's words.
    const auto failure = [](const platform::PlatformError& e) {
        return e.kind == platform::ErrorKind::EndOfStream ? std::string("connexion fermée") : e.text();
    };
    const IrcSend send = [&socket, &failure](std::string_view bytes) -> std::optional<std::string> {
        if (auto sent = socket.send_all(bytes); !sent.ok()) return failure(sent.error());
        return std::nullopt;
    };
    if (auto err = send(chat_login_lines(server, pid, main))) return err;
    bool keep_alive_sent = false;
    // Starts empty, so the first turn JOINs any extra channel that is already set.
    std::string joined_extra;
    std::string buffer;  // received bytes not yet handled; at most one partial line after the handled ones
    // The line-feed search resumes here instead of rescanning bytes that earlier reads already
    // cleared.
    std::size_t scanned = 0;  // bytes of buffer known to hold no line feed
    std::array<uint8_t, kReadChunk> chunk;

    for (;;) {
        const std::string channel = chat_client_state::channel();
        // A new main channel ends this connection cleanly; irc_thread's wait then breaks at once
        // and connects to the new one.
        if (channel != main) return std::nullopt;
        std::string extra = chat_client_state::extra_channel();
        // An extra channel equal to the main one is not joined a second time.
        if (extra == channel) extra.clear();
        if (extra != joined_extra) {
            // The old extra channel is left before the new one is joined; a failed send ends the
            // connection.
            if (!joined_extra.empty())
                if (auto err = send("PART #" + joined_extra + "\r\n")) return err;
            if (!extra.empty())
                if (auto err = send("JOIN #" + extra + "\r\n")) return err;
            joined_extra = extra;
        }

        std::size_t lf = buffer.find('\n', scanned);
        while (lf == std::string::npos) {
            scanned = buffer.size();
            // Checked before each read: a buffer over 65,536 bytes with still no line feed ends
            // the connection.
            if (buffer.size() > kChatLineMax) return std::string(kChatLineTooLong);
            auto got = socket.receive(chunk);
            if (!got) {
                if (got.error().kind == platform::ErrorKind::TimedOut) break;
                return failure(got.error());
            }
            buffer.append(reinterpret_cast<const char*>(chunk.data()), *got);
            lf = buffer.find('\n', scanned);
        }
        if (lf == std::string::npos) {
            // A read time-out: the keep-alive clock, then a new turn with the partial line kept.
            const int64_t silent = sleeper.monotonic_millis() - last_line;
            // Silence over 330,000 ms sends one PING. Only once that PING is out does silence over
            // 360,000 ms end the connection, so a PING always comes before that end.
            if (silent > kKeepAliveAfterMs && !keep_alive_sent) {
                if (auto err = send("PING :" + server.server_name + "\r\n")) return err;
                keep_alive_sent = true;
            } else if (silent > kSilenceLimitMs) {
                return std::string("plus de nouvelles du chat");
            }
            continue;
        }
        // A line feed found past the limit also ends it, even when it arrived in the same chunk.
        if (lf > kChatLineMax) return std::string(kChatLineTooLong);
        // The line keeps its line feed here; trim_end then drops it with any other white space at
        // the end.
        std::string line = valid_utf8(std::string_view(buffer).substr(0, lf + 1));
        // The remainder has not been searched from its start yet, hence scanned back to 0.
        buffer.erase(0, lf + 1);
        scanned = 0;
        // Any line, even one the handler ignores, restarts the silence clock.
        last_line = sleeper.monotonic_millis();
        trim_end(line);
        LineOutcome outcome = chat_handle_line(line, main, send);
        if (outcome.kind == LineOutcome::Kind::Reconnect) return std::nullopt;
        if (outcome.kind == LineOutcome::Kind::Error) return outcome.error;
        // Any handled line allows a new PING after another 330 s of silence.
        keep_alive_sent = false;
    }
}

}  // namespace

ChatServer chat_server() {
    ChatServer server;
    const char* plain = std::getenv("TARVO_STUDIO_CHAT_PLAIN");
    server.plain_registration = plain && std::string_view(plain) == "1";
    const char* env = std::getenv("TARVO_STUDIO_CHAT");
    if (!env) return server;
    std::string_view v(env);
    std::size_t colon = v.rfind(':');
    // The last colon splits host and port, so an IPv6 host keeps its own colons. An empty host or
    // a bad port leaves the default server. For example, "[::1]:6697" gives host "::1" and port
    // 6697.
    if (colon == std::string_view::npos || colon == 0) return server;
    unsigned port = 0;
    std::string_view digits = v.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return server;
    server.host = std::string(v.substr(0, colon));
    if (server.host.size() > 2 && server.host.front() == '[' && server.host.back() == ']')
        server.host = server.host.substr(1, server.host.size() - 2);
    server.port = static_cast<uint16_t>(port);
    return server;
}

// The number stays in 10,000..89,999. For example, pid 123456 gives 123456 % 80,000 = 43,456, plus
// 10,000, which is "justinfan53456".
std::string anonymous_nick(uint32_t process_id) { return "justinfan" + std::to_string(process_id % 80'000 + 10'000); }

std::string chat_login_lines(const ChatServer& server, uint32_t process_id, const std::string& channel) {
    const std::string nick = anonymous_nick(process_id);
    std::string lines = "CAP REQ :" + server.capabilities + "\r\nPASS " + server.password + "\r\nNICK " + nick + "\r\n";
    if (server.plain_registration) lines += "USER " + nick + " 0 * :" + nick + "\r\nCAP END\r\n";
    return lines + "JOIN #" + channel + "\r\n";
}

void irc_thread(Sleeper& sleeper, uint32_t process_id) {
    // The first error doubles the 2 s at once, so the waits after errors run 4, 8, 16, 32, 60 and
    // 60 s. A clean end resets the back-off to 2 s.
    int backoff = 2;
    for (;;) {
        // The thread is marked ended in the same locked section, so a channel set just after finds
        // no thread running and starts one.
        const std::string main = chat_client_state::channel_or_end_thread();
        if (main.empty()) return;
        if (auto error = run_connection(main, sleeper, process_id)) {
            write_log("Chat Twitch : " + *error);
            backoff = std::min(backoff * 2, 60);
        } else {
            backoff = 2;
        }
        chat_client_state::mark_disconnected();
        const int64_t deadline = sleeper.monotonic_millis() + int64_t{backoff} * 1000;
        // Polls every 250 ms, so a changed main channel cuts the wait short.
        while (sleeper.monotonic_millis() < deadline) {
            if (chat_client_state::channel() != main) break;
            (void)sleeper.sleep_for(kWaitStep);
        }
    }
}

// Only threads launched afterwards use it, because launch_chat_thread fetches the sleeper at
// launch.
void set_chat_client_sleeper(SleeperPtr sleeper) {
    *g_sleeper.access() = std::move(sleeper);
}

SleeperPtr chat_client_sleeper() {
    SleeperPtr sleeper = g_sleeper.snapshot();
    return sleeper ? sleeper : real_sleeper();
}

}  // namespace tarvo
