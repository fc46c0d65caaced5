#include "core/user_dirs.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// One line of user-dirs.dirs: XDG_VIDEOS_DIR="$HOME/Vidéos". Only "$HOME/..."
// and absolute paths are meaningful; the shell-style escapes \" \\ \$ \` are undone.
std::string unquote(const std::string& raw) {
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return {};
    std::string out;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\' && i + 2 < raw.size()) c = raw[++i];
        out.push_back(c);
    }
    return out;
}

}  // namespace

fs::path videos_folder(const fs::path& base) {
    fs::path fallback = base / "Videos";
    fs::path config_home;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) config_home = x;
    else config_home = base / ".config";
    std::ifstream in(config_home / "user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_VIDEOS_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = unquote(line.substr(key.size()));
        if (value.rfind("$HOME/", 0) == 0) {
            std::string rest = value.substr(6);
            if (rest.empty()) return fallback;
            return base / rest;
        }
        // An absolute folder, or "$HOME" alone (the home itself: no videos folder).
        if (!value.empty() && value.front() == '/') {
            const char* home = std::getenv("HOME");
            fs::path abs(value);
            if (home && abs.lexically_relative(home).string().rfind("..", 0) != 0 && abs != fs::path(home))
                return base / abs.lexically_relative(home);
            return fallback;
        }
        return fallback;
    }
    return fallback;
}

}  // namespace tarvo
