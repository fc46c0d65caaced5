// The chat ring: the process-wide store of the stream chat. One block behind
// one lock holds the streamer's Twitch channel, the extra channel the site
// relays, the newest 60 lines and the chat client's two flags. Every
// operation copies in or out under the lock; none hands out a reference.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo {

enum class ChatSource : uint8_t {
    Own = 0,    // the streamer's own Twitch channel
    Tarvo = 1,  // the site's partner channel, joined as the extra channel
    YouTube = 2,
    Instagram = 3,
};

using ChatColor = std::array<float, 3>;  // red, green, blue in 0..1

struct ChatMessage {
    std::string twitch_id;  // the line's "id" tag or the relay's id; may be empty
    std::string login;
    std::string name;  // empty for a system line
    std::string text;
    std::chrono::nanoseconds received{0};  // monotonic instant
    uint64_t id = 0;                       // given by chat_push ("seq" for the page)
    ChatColor color{1.0f, 1.0f, 1.0f};
    bool system = false;
    bool mention = false;
    ChatSource source = ChatSource::Own;
};

inline constexpr std::size_t kChatRingSize = 60;
inline constexpr std::size_t kChatTextMax = 1000;
inline constexpr std::size_t kChatFieldMax = 100;
inline constexpr ChatColor kSystemLineColor{1.0f, 0.8f, 0.3f};

// Normalises (Unicode white space trimmed, leading '#' removed, lower-cased);
// a result that is not a Twitch login (1 to 25 of a-z, 0-9, '_') counts as no
// channel, so no outside text reaches the chat server's JOIN and PART lines.
// A changed channel empties the ring and clears `connected`. Starts the chat
// thread when none runs and the channel is not empty.
void chat_set_channel(std::string_view channel);
// The same normalisation; a change drops every line of the partner channel.
void chat_set_extra_channel(std::string_view channel);
// Appends the line with the next id; the oldest lines go past 60. Texts are
// stored cut to kChatTextMax characters, the other text fields to
// kChatFieldMax.
void chat_push(ChatMessage message);
void chat_drop_source(ChatSource source);
// Nothing when the ring holds a line of this source with this id; otherwise
// whether the text mentions the streamer ("@" + channel, lower-cased).
std::optional<bool> chat_known_or_mention(ChatSource source, std::string_view twitch_id, std::string_view text);
// Copies of the newest `limit` lines, oldest first.
std::vector<ChatMessage> chat_recent(std::size_t limit);
// Appends one page object per line of [first, last): "color" ("#rrggbb",
// each component × 255 clamped and truncated), "mention", "name", "seq",
// "src" ("own", "tarvo", "yt", "ig"), "system", "text". The caller holds
// the ring's lock.
void chat_messages_json(std::deque<ChatMessage>::const_iterator first, std::deque<ChatMessage>::const_iterator last,
                        nlohmann::json& list);
// Appends a copy of each line of [first, last).
void clone_chat_messages(std::deque<ChatMessage>::const_iterator first, std::deque<ChatMessage>::const_iterator last,
                         std::vector<ChatMessage>& list);
// The page's chat document as compact JSON, keys in byte order:
// {"channel", "connected", "msgs"}. Built under the lock, written after.
std::string chat_document_json();

// True when the text is a Twitch login: 1 to 25 of a-z, 0-9 and '_'.
bool is_twitch_login(std::string_view text);

// The name colour of a chatter: the tag colour ("#RRGGBB") lightened when
// dark, else a palette colour chosen by the login.
ChatColor chat_name_color(const std::optional<std::string>& color_tag, std::string_view login);

// Plain assignment of the channel (no normalisation, no clearing, no
// thread): the scene test's demo channel.
void chat_assign_channel_plain(std::string channel);

// The chat client's accessors, each one short locked section.
namespace chat_client_state {
// The channel at the start of a connection attempt; when it is empty the
// thread is marked ended in the same section.
std::string channel_or_end_thread();
std::string channel();
std::string extra_channel();
// Sets `connected`; true when it was false.
bool mark_connected();
void mark_disconnected();
bool connected();
// Whether the chat thread runs (or is being started).
bool thread_started();
// Removes every line for which the predicate holds, keeping the others' order.
void remove_if(const std::function<bool(const ChatMessage&)>& drop);
}  // namespace chat_client_state

// Test support: empties the block (texts, ring, flags; ids continue).
void chat_reset_for_tests();

}  // namespace tarvo
