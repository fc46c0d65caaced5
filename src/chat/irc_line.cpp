/*
 * Takes a raw chat line apart in one forward pass. The tags run from '@' to the first space, split
 * on ';' and '='. Then comes an optional ':' prefix whose nick ends at '!'. Finally the command
 * part runs up to the first " :", and everything after that is the trailing text. The command is
 * the first word of that part, and the channel is the first later word that begins with '#'.
 */
#include "chat/irc_line.h"

namespace tarvo {

// The transparent comparator lets a string_view key search the map without building a string.
const std::string* IrcLine::tag(std::string_view key) const {
    auto it = tags.find(key);
    return it == tags.end() ? nullptr : &it->second;
}

std::string IrcLine::tag_or_empty(std::string_view key) const {
    const std::string* v = tag(key);
    return v ? *v : std::string();
}

std::string unescape_tag_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash at the very end ends the loop and adds nothing.
        if (++i == value.size()) break;
        switch (value[i]) {
            case '\\': out += '\\'; break;
            case 's': out += ' '; break;
            case ':': out += ';'; break;
            case 'n':
            // Escaped line breaks are dropped, so a value never holds CR or LF.
            case 'r': break;
            default: out += value[i]; break;
        }
    }
    return out;
}

IrcLine parse_irc_line(std::string_view line) {
    IrcLine out;
    std::string_view rest = line;
    if (!rest.empty() && rest.front() == '@') {
        size_t space = rest.find(' ');
        // With no space after the tags, the whole line is tags and the other fields stay empty.
        std::string_view tags = rest.substr(1, space == std::string_view::npos ? std::string_view::npos : space - 1);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        while (true) {
            size_t semi = tags.find(';');
            std::string_view piece = tags.substr(0, semi);
            size_t eq = piece.find('=');
            std::string key(piece.substr(0, eq));
            std::string value = eq == std::string_view::npos ? std::string() : unescape_tag_value(piece.substr(eq + 1));
            // A piece without '=' gets an empty value. A repeated key keeps its last value:
            // "@a=1;a=2" gives a = "2".
            out.tags.insert_or_assign(std::move(key), std::move(value));
            if (semi == std::string_view::npos) break;
            tags.remove_prefix(semi + 1);
        }
    }
    if (!rest.empty() && rest.front() == ':') {
        size_t space = rest.find(' ');
        std::string_view prefix = rest.substr(1, space == std::string_view::npos ? std::string_view::npos : space - 1);
        // A prefix without '!' is the nick whole: ":tmi.twitch.tv" gives "tmi.twitch.tv".
        out.nick = std::string(prefix.substr(0, prefix.find('!')));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    std::string_view command_part = rest;
    size_t colon = rest.find(" :");
    if (colon != std::string_view::npos) {
        command_part = rest.substr(0, colon);
        // Only the first " :" splits, so "PRIVMSG #c :hi :)" has trailing "hi :)".
        out.trailing = std::string(rest.substr(colon + 2));
    }
    bool first = true;
    while (!command_part.empty()) {
        size_t space = command_part.find(' ');
        std::string_view word = command_part.substr(0, space);
        if (first) {
            out.command = std::string(word);
            first = false;
        } else if (out.channel.empty() && !word.empty() && word.front() == '#') {
            out.channel = std::string(word.substr(1));
            break;
        }
        if (space == std::string_view::npos) break;
        command_part.remove_prefix(space + 1);
    }
    return out;
}

std::string chat_display_name(const IrcLine& line) {
    const std::string* name = line.tag("display-name");
    return name && !name->empty() ? *name : line.nick;
}

}  // namespace tarvo
