/*
 * Builds and reads freedesktop Desktop Entry files. An argv becomes an Exec value in three steps:
 * each argument is quoted, % is doubled, and the file's string escapes are applied;
 * parse_desktop_exec undoes these steps in reverse order. desktop_entry_text writes a whole
 * autostart entry from a name and an argv. desktop_entry_group collects the key/value pairs of the
 * [Desktop Entry] group, and desktop_entry_starts_program checks Type, Hidden and a parsable Exec
 * among them.
 */
#include "platform/linux/desktop_entry.h"

#include <sstream>

namespace tarvo::platform {

namespace {

// The string escapes of a value: \\ \n \t \r, and \s for a leading space.
std::string escape_value(std::string_view s) {
    // Only a space at index 0 becomes \s and inner spaces stay, so " a b" is written "\sa b".
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case ' ': out += i == 0 ? "\\s" : " "; break;
            default: out += c;
        }
    }
    return out;
}

std::string unescape_value(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash that ends the string has nothing to escape and is copied as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        switch (char n = s[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: out += '\\'; out += n;  // not an escape of the format: kept as written
        }
    }
    return out;
}

// Only these four characters get a backslash inside the quotes, so the argument 50% $x becomes
// "50%% \$x".
std::string quote_argument(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

std::string undo_percent(std::string_view arg) {
    std::string out;
    for (size_t i = 0; i < arg.size(); ++i) {
        out += arg[i];
        // Collapses %% to one % by skipping the second; a lone % is kept, so 5%%% gives 5%%.
        if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%') ++i;
    }
    return out;
}

std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    // \r is trimmed only at the end, for CRLF lines; for a line of just "\r" no end is found and e
    // - b + 1 wraps to 0, giving an empty string.
    size_t e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string desktop_exec_value(const std::vector<std::string>& argv) {
    std::string quoted;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) quoted += ' ';
        quoted += quote_argument(argv[i]);
    }
    // The string escapes go last, so a backslash added by quoting is doubled in the file: $x is
    // stored as "\\$x".
    return escape_value(quoted);
}

std::optional<std::vector<std::string>> parse_desktop_exec(std::string_view value) {
    // The string escapes are undone first, then the quoting, then %% in each argument: the exact
    // reverse of desktop_exec_value.
    std::string s = unescape_value(value);
    std::vector<std::string> args;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ' || s[i] == '\t') {
            ++i;
            continue;
        }
        std::string arg;
        if (s[i] == '"') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                char c = s[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // Inside quotes a backslash is dropped only before the four characters
                // quote_argument escapes; before any other character it stays in the argument.
                if (c == '\\' && i < s.size() &&
                    (s[i] == '"' || s[i] == '`' || s[i] == '$' || s[i] == '\\'))
                    c = s[i++];
                arg += c;
            }
            // An unterminated quote rejects the whole value.
            if (!closed) return std::nullopt;
        } else {
            while (i < s.size() && s[i] != ' ' && s[i] != '\t') arg += s[i++];
        }
        args.push_back(undo_percent(arg));
    }
    // A blank or whitespace-only value yields no command.
    if (args.empty()) return std::nullopt;
    return args;
}

std::string desktop_entry_text(std::string_view name, const std::vector<std::string>& argv) {
    std::string out = "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Name=" + escape_value(name) + "\n";
    out += "Exec=" + desktop_exec_value(argv) + "\n";
    out += "Terminal=false\n";
    out += "X-GNOME-Autostart-enabled=true\n";
    return out;
}

std::optional<std::map<std::string, std::string>> desktop_entry_group(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string line;
    bool in_group = false, found = false;
    std::map<std::string, std::string> keys;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t[0] == '[') {
            // Each group header resets in_group, so keys of later groups are skipped and a
            // repeated [Desktop Entry] header is read again.
            in_group = t == "[Desktop Entry]";
            found = found || in_group;
            continue;
        }
        if (!in_group) continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        // emplace keeps the first value of a duplicated key; key and value are both trimmed.
        keys.emplace(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
    }
    if (!found) return std::nullopt;
    return keys;
}

bool desktop_entry_starts_program(std::string_view text) {
    auto keys = desktop_entry_group(text);
    if (!keys) return false;
    // An absent key reads as an empty string, so a missing Type or Exec fails while a missing
    // Hidden passes.
    auto get = [&](const char* k) -> std::string {
        auto it = keys->find(k);
        return it == keys->end() ? std::string() : it->second;
    };
    if (get("Type") != "Application") return false;
    if (get("Hidden") == "true") return false;
    return parse_desktop_exec(get("Exec")).has_value();
}

}  // namespace tarvo::platform
