// One line of Twitch's chat server taken apart: its IRCv3 tags, the nick of
// its prefix, the command, the first channel of the command part and the
// trailing text. Missing parts are empty; parsing never fails.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tarvo {

struct IrcLine {
    std::map<std::string, std::string, std::less<>> tags;  // unescaped values
    std::string nick;     // the prefix up to its first '!'
    std::string command;  // the first word after the prefix
    std::string channel;  // the first later word beginning with '#', without it
    std::string trailing;  // everything after the first " :" of the rest

    // The tag's value, or nullptr when the line has no such tag.
    const std::string* tag(std::string_view key) const;
    // The tag's value, or the empty text.
    std::string tag_or_empty(std::string_view key) const;
};

IrcLine parse_irc_line(std::string_view line);

// "\\" → '\', "\s" → ' ', "\:" → ';', "\n" and "\r" → nothing, any other
// escaped character → itself; a lone backslash at the end is dropped.
std::string unescape_tag_value(std::string_view value);

// The non-empty "display-name" tag, else the nick.
std::string chat_display_name(const IrcLine& line);

}  // namespace tarvo
