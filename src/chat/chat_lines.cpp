/*
 * Parses each server line and decides whether it came from the main channel (Own) or another
 * joined channel (Tarvo). It then acts on the command. Chat and notice lines become ChatMessages
 * pushed into the shared ring, deletions filter that ring by source, and PING, NOTICE and
 * RECONNECT shape the returned outcome. Alerts go to a sink held in a Guarded slot.
 */
#include "chat/chat_lines.h"

#include <chrono>
#include <cstdint>

#include "base/guarded.h"
#include "base/utf8_text.h"
#include "chat/chat_state.h"
#include "chat/irc_line.h"
#include "core/log.h"

namespace tarvo {
namespace {

Guarded<ChatAlertSink> g_sink;

void raise_alert(std::string title, std::string text) {
    // Copies the sink out, so the call runs without the slot's lock held.
    ChatAlertSink sink = g_sink.snapshot();
    if (sink) sink(std::move(title), std::move(text));
}

std::chrono::nanoseconds now() { return std::chrono::steady_clock::now().time_since_epoch(); }

// An optional '+', then decimal digits only, within 32 bits.
std::optional<uint32_t> read_bits(std::string_view v) {
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    // Accumulated in 64 bits, so the limit is seen before anything wraps: "4294967296" fails at
    // its last digit.
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

bool mentions(std::string_view text, std::string_view channel) {
    // Only the text is lowered, and the channel must already be lower case: "@Name" matches
    // channel "name".
    return lower_utf8(text).find("@" + std::string(channel)) != std::string::npos;
}

void chat_line(const IrcLine& l, std::string_view main_channel, ChatSource source) {
    std::string text = l.trailing;
    static constexpr std::string_view kAction = "\x01" "ACTION ";
    // A CTCP ACTION line such as \x01ACTION waves\x01 keeps only "waves". The size test requires
    // at least the closing byte after the prefix.
    if (text.size() > kAction.size() && text.compare(0, kAction.size(), kAction) == 0 && text.back() == '\x01')
        text = text.substr(kAction.size(), text.size() - kAction.size() - 1);
    std::string name = chat_display_name(l);
    // Bits alerts come only from the main channel and only for a positive readable count; a
    // malformed tag raises nothing.
    if (const std::string* bits = l.tag("bits"); bits && source == ChatSource::Own) {
        if (auto n = read_bits(*bits); n && *n > 0) raise_alert("BITS", name + " · " + std::to_string(*n) + " bits");
    }
    ChatMessage m;
    m.twitch_id = l.tag_or_empty("id");
    m.login = l.nick;
    m.mention = mentions(text, main_channel);
    m.name = std::move(name);
    m.text = std::move(text);
    m.received = now();
    // The tag goes on only when present; otherwise chat_name_color picks a color from the login.
    m.color = chat_name_color(l.tag("color") ? std::optional<std::string>(*l.tag("color")) : std::nullopt, l.nick);
    m.source = source;
    chat_push(std::move(m));
}

void user_notice(const IrcLine& l) {
    std::string name = chat_display_name(l);
    std::string kind = l.tag_or_empty("msg-id");
    // Each known msg-id raises its own alert. Other kinds raise none, but their system text still
    // reaches the ring below.
    if (kind == "sub") {
        raise_alert("NOUVEL ABONNÉ", name);
    } else if (kind == "resub") {
        raise_alert("RÉABONNEMENT", name + " · " + l.tag_or_empty("msg-param-cumulative-months") + " mois");
    } else if (kind == "subgift") {
        raise_alert("ABONNEMENT OFFERT", name + " → " + l.tag_or_empty("msg-param-recipient-display-name"));
    } else if (kind == "submysterygift") {
        raise_alert("ABONNEMENTS OFFERTS", name + " × " + l.tag_or_empty("msg-param-mass-gift-count"));
    } else if (kind == "raid") {
        raise_alert("RAID", l.tag_or_empty("msg-param-displayName") + " · " + l.tag_or_empty("msg-param-viewerCount") +
                                " spectateurs");
    }
    const std::string* system = l.tag("system-msg");
    // Without a non-empty system-msg tag the notice adds no line.
    if (!system || system->empty()) return;
    ChatMessage m;
    m.twitch_id = l.tag_or_empty("id");
    m.login = l.nick;
    // The viewer's own words, if any, follow the system text in guillemets.
    m.text = l.trailing.empty() ? *system : *system + " « " + l.trailing + " »";
    m.received = now();
    m.color = kSystemLineColor;
    m.system = true;
    m.source = ChatSource::Own;
    chat_push(std::move(m));
}

}  // namespace

void set_chat_alert_sink(ChatAlertSink sink) {
    *g_sink.access() = std::move(sink);
}

LineOutcome chat_handle_line(std::string_view line, std::string_view main_channel, const IrcSend& send) {
    const IrcLine l = parse_irc_line(line);
    const ChatSource source =
        !l.channel.empty() && l.channel != main_channel ? ChatSource::Tarvo : ChatSource::Own;
    const std::string& c = l.command;
    if (c == "366" || c == "ROOMSTATE") {
        // Both 366 and ROOMSTATE can arrive. mark_connected is true only on the change, so the
        // line is logged once per connection.
        if (chat_client_state::mark_connected())
            write_log("Chat Twitch : connecté à #" + std::string(main_channel));
    } else if (c == "PING") {
        // The answer stays one line: the token ends at a carriage return or
        // line feed the server left in it.
        const std::string token = l.trailing.substr(0, l.trailing.find_first_of("\r\n"));
        if (auto err = send("PONG :" + token + "\r\n")) return LineOutcome::fail(*err);
    } else if (c == "NOTICE") {
        if (l.trailing.find("authentication failed") != std::string::npos ||
            l.trailing.find("Login unsuccessful") != std::string::npos)
            return LineOutcome::fail(kLoginRefused);
    } else if (c == "RECONNECT") {
        return LineOutcome::reconnect();
    } else if (c == "CLEARCHAT") {
        // Without a user the whole channel was cleared, so every line of that source goes.
        // Otherwise only that login's lines go, matched against the lowered name.
        if (l.trailing.empty()) {
            chat_client_state::remove_if([source](const ChatMessage& m) { return m.source == source; });
        } else {
            std::string user = lower_utf8(l.trailing);
            chat_client_state::remove_if(
                [source, &user](const ChatMessage& m) { return m.source == source && m.login == user; });
        }
    } else if (c == "CLEARMSG") {
        if (const std::string* target = l.tag("target-msg-id")) {
            std::string id = *target;
            chat_client_state::remove_if(
                [source, &id](const ChatMessage& m) { return m.source == source && m.twitch_id == id; });
        }
    } else if (c == "PRIVMSG") {
        chat_line(l, main_channel, source);
    } else if (c == "USERNOTICE") {
        // USERNOTICE lines from other channels are ignored.
        if (source == ChatSource::Own) user_notice(l);
    }
    return LineOutcome::go_on();
}

}  // namespace tarvo
