// What one line of Twitch's chat server does: chat lines into the ring,
// moderators' deletions, the connected flag, the answer to the server's
// PING, the overlay alerts of subscriptions, gifts, raids and bits, and the
// server's requests to reconnect or its refusal of the login.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

struct LineOutcome {
    enum class Kind { Continue, Reconnect, Error };
    Kind kind = Kind::Continue;
    std::string error;  // for Error

    static LineOutcome go_on() { return {}; }
    static LineOutcome reconnect() { return {Kind::Reconnect, {}}; }
    static LineOutcome fail(std::string text) { return {Kind::Error, std::move(text)}; }
};

// Writes bytes to the server; the error text of a failed write, else nothing.
using IrcSend = std::function<std::optional<std::string>(std::string_view bytes)>;

inline constexpr const char* kLoginRefused = "connexion refusée par Twitch";

// Handles one line (without its line end) received on the connection of the
// main channel `main_channel` (lower case). Keeps no state between lines.
LineOutcome chat_handle_line(std::string_view line, std::string_view main_channel, const IrcSend& send);

// Where the chat client's overlay alerts go (the live scene's alert queue,
// installed at start-up). Without a sink alerts are dropped. Never called
// with the chat ring's lock held.
using ChatAlertSink = std::function<void(std::string title, std::string text)>;
void set_chat_alert_sink(ChatAlertSink sink);

}  // namespace tarvo
