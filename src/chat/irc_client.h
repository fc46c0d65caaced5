// The Twitch chat client: one thread that logs in anonymously over plain
// IRC, joins the streamer's channel and the relayed partner channel, hands
// every line to chat_handle_line and reconnects after a growing pause. It
// follows the chat ring's channels by itself and ends when the main channel
// is empty at the start of a connection attempt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/sleeper.h"

namespace tarvo {

// Where the client connects and how it logs in. The service's published
// chat server, unless TARVO_STUDIO_CHAT=host:port names another one;
// TARVO_STUDIO_CHAT_PLAIN=1 says that server is a plain IRC server, which
// registers a client only after USER and the end of capability talk.
struct ChatServer {
    std::string host = "irc.chat.twitch.tv";
    uint16_t port = 6667;
    // The anonymous login's password (the service ignores it for anonymous nicks).
    std::string password = "PLONKETTAR";
    std::string capabilities = "twitch.tv/tags twitch.tv/commands";
    std::string server_name = "tmi.twitch.tv";  // named in the keep-alive PING
    bool plain_registration = false;  // "USER" and "CAP END" before the JOIN
};

ChatServer chat_server();

// "justinfan{n}" with n = pid modulo 80,000 + 10,000.
std::string anonymous_nick(uint32_t process_id);

// The login lines, each ending in CR LF: CAP REQ, PASS, NICK (then USER and
// CAP END for a plain IRC server) and the JOIN of the channel.
std::string chat_login_lines(const ChatServer& server, uint32_t process_id, const std::string& channel);

// A line longer than this (without its line feed) ends the connection.
inline constexpr std::size_t kChatLineMax = 64 * 1024;

inline constexpr const char* kChatLineTooLong = "ligne trop longue";

// The body of the chat thread. The sleeper gives the monotonic clock
// (silence, back-off deadline) and the 250-ms waits between attempts.
void irc_thread(Sleeper& sleeper, uint32_t process_id);

// The sleeper later chat threads use (tests run minutes of silence and
// back-off in an instant); the real one when never set.
void set_chat_client_sleeper(SleeperPtr sleeper);
SleeperPtr chat_client_sleeper();

}  // namespace tarvo
