/*
 * Keeps one chat block behind a lock: the two channels, a bounded ring of numbered messages, and
 * the connected and thread-started flags. Changing the main channel empties the ring and starts
 * the chat thread if none runs. The thread clears its flag when it finds no channel. Readers copy
 * messages or build JSON under the lock.
 */
#include "chat/chat_state.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include <nlohmann/json.hpp>

#include "base/guarded.h"
#include "base/utf8_text.h"
#include "chat/chat_thread.h"

namespace tarvo {
namespace {

struct ChatState {
    std::string channel;
    std::string extra_channel;
    std::deque<ChatMessage> ring;
    // Never reused: each pushed message takes the next value, so ids keep rising as old messages
    // fall off.
    uint64_t next_id = 0;
    bool connected = false;
    // Set only when launch_chat_thread reports success, and cleared by channel_or_end_thread.
    bool thread_started = false;
};

// The block, locked for as long as the handle lives.
Guarded<ChatState>::Access locked_state() {
    // Built on first use. Each handle returned holds the lock until it goes out of scope.
    static Guarded<ChatState> s;
    return s.access();
}

std::string normalise_channel(std::string_view text) {
    std::string_view t = trim_unicode_space(text);
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    std::string out = lower_utf8(t);
    return is_twitch_login(out) ? out : std::string();
}

void cap(std::string& text, std::size_t max_chars) {
    // A string of at most max_chars bytes cannot hold more characters, so only longer ones are
    // repaired and cut, taking the prefix from valid_utf8's output.
    if (text.size() <= max_chars) return;  // bytes bound characters
    std::string valid = valid_utf8(text);
    text = std::string(utf8_prefix(valid, max_chars));
}

template <class Pred>
void remove_lines(std::deque<ChatMessage>& ring, Pred pred) {
    ring.erase(std::remove_if(ring.begin(), ring.end(), pred), ring.end());
}

const char* source_text(ChatSource s) {
    switch (s) {
        case ChatSource::Own: return "own";
        case ChatSource::Tarvo: return "tarvo";
        case ChatSource::YouTube: return "yt";
        case ChatSource::Instagram: return "ig";
    }
    return "own";
}

std::string color_text(const ChatColor& c) {
    static const char* hex = "0123456789abcdef";
    std::string out = "#";
    for (float f : c) {
        float v = f * 255.0f;
        // Each component maps 0..1 to a byte, with NaN as 0 and other values clamped: 0.5 gives
        // 127, written "7f".
        int b = std::isnan(v) ? 0 : static_cast<int>(std::clamp(v, 0.0f, 255.0f));
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace

void chat_set_channel(std::string_view channel) {
    std::string wanted = normalise_channel(channel);
    auto s = locked_state();
    // Only a real change clears the ring and the connected flag.
    if (wanted != s->channel) {
        s->channel = std::move(wanted);
        s->ring.clear();
        s->connected = false;
    }
    // Tried again on each call until a launch succeeds, and never with an empty channel.
    if (!s->thread_started && !s->channel.empty()) s->thread_started = launch_chat_thread();
}

void chat_set_extra_channel(std::string_view channel) {
    std::string wanted = normalise_channel(channel);
    auto s = locked_state();
    if (wanted == s->extra_channel) return;
    s->extra_channel = std::move(wanted);
    // Lines of the previous extra channel carry source Tarvo and are dropped.
    remove_lines(s->ring, [](const ChatMessage& m) { return m.source == ChatSource::Tarvo; });
}

void chat_push(ChatMessage message) {
    // Capped before the lock, so the UTF-8 work stays outside it.
    cap(message.text, kChatTextMax);
    cap(message.name, kChatFieldMax);
    cap(message.login, kChatFieldMax);
    cap(message.twitch_id, kChatFieldMax);
    auto s = locked_state();
    message.id = ++s->next_id;
    s->ring.push_back(std::move(message));
    while (s->ring.size() > kChatRingSize) s->ring.pop_front();
}

void chat_drop_source(ChatSource source) {
    auto s = locked_state();
    remove_lines(s->ring, [source](const ChatMessage& m) { return m.source == source; });
}

std::optional<bool> chat_known_or_mention(ChatSource source, std::string_view twitch_id, std::string_view text) {
    std::string id(twitch_id);
    cap(id, kChatFieldMax);  // as chat_push stores it
    auto s = locked_state();
    // Gives nothing when the id is already in the ring for that source. Otherwise it gives whether
    // the text mentions the main channel, or false with no channel.
    for (const ChatMessage& m : s->ring)
        if (m.source == source && m.twitch_id == id) return std::nullopt;
    if (s->channel.empty()) return false;
    return lower_utf8(text).find("@" + s->channel) != std::string::npos;
}

std::vector<ChatMessage> chat_recent(std::size_t limit) {
    auto s = locked_state();
    std::size_t n = std::min(limit, s->ring.size());
    std::vector<ChatMessage> out;
    out.reserve(n);
    // The newest n, still oldest first.
    clone_chat_messages(s->ring.cend() - static_cast<std::ptrdiff_t>(n), s->ring.cend(), out);
    return out;
}

void chat_messages_json(std::deque<ChatMessage>::const_iterator first, std::deque<ChatMessage>::const_iterator last,
                        nlohmann::json& list) {
    for (; first != last; ++first) {
        const ChatMessage& m = *first;
        nlohmann::json o = nlohmann::json::object();
        o["color"] = color_text(m.color);
        o["mention"] = m.mention;
        o["name"] = m.name;
        o["seq"] = m.id;
        o["src"] = source_text(m.source);
        o["system"] = m.system;
        o["text"] = m.text;
        list.push_back(std::move(o));
    }
}

void clone_chat_messages(std::deque<ChatMessage>::const_iterator first, std::deque<ChatMessage>::const_iterator last,
                         std::vector<ChatMessage>& list) {
    list.insert(list.end(), first, last);
}

std::string chat_document_json() {
    nlohmann::json body = nlohmann::json::object();
    {
        auto s = locked_state();
        nlohmann::json msgs = nlohmann::json::array();
        chat_messages_json(s->ring.cbegin(), s->ring.cend(), msgs);
        body["channel"] = s->channel;
        body["connected"] = s->connected;
        body["msgs"] = std::move(msgs);
    }
    // Invalid UTF-8 in any string is replaced rather than making dump throw.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_twitch_login(std::string_view text) {
    // Accepts 1 to 25 bytes, each a lower-case ASCII letter, digit or underscore.
    if (text.empty() || text.size() > 25) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

ChatColor chat_name_color(const std::optional<std::string>& color_tag, std::string_view login) {
    ChatColor c;
    auto hex_digit = [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    };
    const std::string* tag = color_tag ? &*color_tag : nullptr;
    // Only the exact form #RRGGBB, in either case, is read; anything else falls back to the
    // palette.
    if (tag && tag->size() == 7 && (*tag)[0] == '#' && std::all_of(tag->begin() + 1, tag->end(), hex_digit)) {
        unsigned long v = std::stoul(tag->substr(1), nullptr, 16);
        c = {static_cast<float>((v >> 16) & 0xFF) / 255.0f, static_cast<float>((v >> 8) & 0xFF) / 255.0f,
             static_cast<float>(v & 0xFF) / 255.0f};
    } else {
        static constexpr ChatColor palette[8] = {{1.0f, 0.42f, 0.42f}, {0.37f, 0.8f, 1.0f},  {0.5f, 0.9f, 0.45f},
                                                 {1.0f, 0.75f, 0.3f},  {0.78f, 0.55f, 1.0f}, {1.0f, 0.55f, 0.8f},
                                                 {0.3f, 0.9f, 0.8f},   {0.95f, 0.9f, 0.4f}};
        uint32_t h = 0;
        // Hashing the login and keeping its low three bits picks one of eight colors, so a login
        // always gets the same one.
        for (unsigned char b : login) h = h * 31u + b;
        c = palette[h & 7];
    }
    // Dark colors are lifted toward white. Pure blue (l 0.0722) gives f = 0.3278/0.9278 + 0.15 ≈
    // 0.503, about half way to 1.
    float l = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
    if (l < 0.4f) {
        float f = (0.4f - l) / std::max(1.0f - l, 0.01f) + 0.15f;
        f = std::min(f, 0.8f);
        for (float& v : c) v = v + (1.0f - v) * f;
    }
    return c;
}

// Stores the channel as given, without normalising, clearing the ring or starting the thread.
void chat_assign_channel_plain(std::string channel) {
    auto s = locked_state();
    s->channel = std::move(channel);
}

namespace chat_client_state {

std::string channel_or_end_thread() {
    auto s = locked_state();
    // Clearing the flag lets chat_set_channel start a new thread once a channel is set again.
    if (s->channel.empty()) s->thread_started = false;
    return s->channel;
}

std::string channel() {
    auto s = locked_state();
    return s->channel;
}

std::string extra_channel() {
    auto s = locked_state();
    return s->extra_channel;
}

bool mark_connected() {
    auto s = locked_state();
    if (s->connected) return false;
    s->connected = true;
    return true;
}

void mark_disconnected() {
    auto s = locked_state();
    s->connected = false;
}

bool connected() {
    auto s = locked_state();
    return s->connected;
}

bool thread_started() {
    auto s = locked_state();
    return s->thread_started;
}

// Used by the line handler for moderators' deletions.
void remove_if(const std::function<bool(const ChatMessage&)>& drop) {
    auto s = locked_state();
    remove_lines(s->ring, drop);
}

}  // namespace chat_client_state

void chat_reset_for_tests() {
    auto s = locked_state();
    s->channel.clear();
    s->extra_channel.clear();
    s->ring.clear();
    s->connected = false;
}

}  // namespace tarvo
