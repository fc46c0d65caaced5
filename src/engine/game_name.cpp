#include "engine/game_name.h"

#include "base/utf8_text.h"

namespace tarvo {

namespace {

constexpr std::string_view kSteamLibrary = "/steamapps/common/";
constexpr std::size_t kMaxTitleChars = 48;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Position of an ASCII needle in text, ignoring letter case; npos when absent.
// No character outside ASCII lower-cases to the letters of the needles used
// here, so this equals a search in the fully lower-cased text.
std::size_t find_ascii_nocase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && ascii_lower(text[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

}  // namespace

std::string_view path_file_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view name_without_extension(std::string_view file_name) {
    if (file_name == "..") return file_name;
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return file_name;
    return file_name.substr(0, dot);
}

std::string game_name_from_path(std::string_view raw_path, std::string_view raw_title) {
    std::string path = valid_utf8(raw_path);
    std::string_view p = path;

    if (auto at = find_ascii_nocase(p, kSteamLibrary); at != std::string_view::npos) {
        std::string_view rest = p.substr(at + kSteamLibrary.size());
        std::string_view folder = rest.substr(0, rest.find('/'));
        if (!folder.empty()) return std::string(folder);
    }

    std::string title = valid_utf8(raw_title);
    std::string_view trimmed = trim_unicode_space(title);
    if (!trimmed.empty() && utf8_length(trimmed) <= kMaxTitleChars) return std::string(trimmed);

    std::string_view name = path_file_name(p);
    if (name.empty()) return "Jeu";
    return std::string(name_without_extension(name));
}

}  // namespace tarvo
