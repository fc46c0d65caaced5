/*
 * Finds the user's videos folder under a base folder. It reads user-dirs.dirs from the user's
 * config folder (base/.config when the platform gives none) and keeps the last XDG_VIDEOS_DIR
 * value, unquoted. videos_folder_from then maps that value onto base: a $HOME-relative path, or an
 * absolute path inside the home, is re-rooted under base, an absolute path outside the home is
 * kept as it is, and anything else gives base/Videos. Because the value and the home are
 * parameters, the mapping runs without touching the file system.
 */
#include "core/user_dirs.h"

#include <fstream>
#include <iterator>
#include <string>

#include "platform/user_folders.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// The value of a user-dirs.dirs line, XDG_VIDEOS_DIR="$HOME/Vidéos", with the
// shell escapes \" \\ \$ \` undone; empty when it is not quoted.
std::string unquote(std::string_view raw) {
    // A value without quotes on both ends, or a lone quote, gives the empty string, which
    // videos_folder_from treats like no value.
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return {};
    std::string out;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
        char c = raw[i];
        // A backslash takes the next character only when that character is not the closing quote:
        // "a\"b" gives a"b, while a backslash right before the closing quote is kept as it is.
        if (c == '\\' && i + 2 < raw.size()) c = raw[++i];
        out.push_back(c);
    }
    return out;
}

std::optional<std::string> configured_videos_dir(const fs::path& base) {
    fs::path config_home = platform::user_config_home().value_or(base / ".config");
    std::ifstream in(config_home / "user-dirs.dirs", std::ios::binary);
    // A missing or unreadable file gives nothing, and so the base/Videos fallback.
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return videos_dir_value(text);
}

}  // namespace

std::optional<std::string> videos_dir_value(std::string_view text) {
    const std::string_view key = "XDG_VIDEOS_DIR=";
    std::optional<std::string> value;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line with no newline is still read, and then the loop ends on the empty view.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // Each match overwrites the earlier one, so the last line wins; a line with leading spaces
        // does not match.
        if (line.starts_with(key)) value = unquote(line.substr(key.size()));
    }
    return value;
}

std::optional<fs::path> path_below(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        // "/home/u/" ends with an empty element, so breaking here lets it match like "/home/u".
        if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
        // A path shorter than the folder, or one that differs in any component, gives nothing.
        if (p == path.end() || *p != *f) return std::nullopt;
    }
    fs::path rest;
    // Equal paths give an empty rest, which videos_folder_from treats as the home itself.
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

fs::path videos_folder(const fs::path& base) {
    return videos_folder_from(base, configured_videos_dir(base), platform::home_folder());
}

fs::path videos_folder_from(const fs::path& base, const std::optional<std::string>& value,
                            const std::optional<fs::path>& home) {
    fs::path fallback = base / "Videos";
    if (!value || value->empty()) return fallback;

    fs::path rest;
    // Only "$HOME" alone or followed by '/' counts, so "$HOMEX/v" falls through to the fallback;
    // "$HOME/Vidéos" gives "/Vidéos", whose relative_path "Vidéos" becomes base/Vidéos.
    if (value->rfind("$HOME", 0) == 0 && (value->size() == 5 || (*value)[5] == '/')) {
        rest = fs::path(value->substr(5)).relative_path();
    } else if (value->front() == '/') {
        // Both sides are normalized so that "/home/u/./Vidéos" compares component by component;
        // without a known home, every absolute value is kept as given.
        auto below = home ? path_below(fs::path(*value).lexically_normal(), home->lexically_normal()) : std::nullopt;
        if (!below) return fs::path(*value);  // a folder outside the home, e.g. on another disk
        rest = *below;
    } else {
        return fallback;
    }
    // "$HOME" or "$HOME/" leaves an empty rest here.
    if (rest.empty() || rest == ".") return fallback;  // the home itself: no videos folder of its own
    return base / rest;
}

}  // namespace tarvo
