/*
 * Handles clip paths as text, touching the file system only in metadata_readable. Paths are split
 * into components, so the same path written differently compares equal. Names are split at their
 * last dot. PathSet keeps a list of strings with no two of them equal under this comparison.
 */
#include "library/clip_path.h"

#include "base/utf8_text.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tarvo {

namespace {

// The components of a path: "/" for a leading root, then every piece between
// separators except empty ones and "." (a "." that opens a relative path stays,
// so "./a" and "a" differ).
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    const bool absolute = !p.empty() && p.front() == '/';
    if (absolute) out.push_back("/");
    std::size_t i = 0;
    // i runs up to p.size() inclusive so that the piece after the final "/" is seen: "a/b" gives
    // "a" then "b", and "a/" gives "a" then an empty piece that is dropped.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view piece = p.substr(i, j - i);
        // A "." is dropped except as the first piece of a relative path: "./a" gives ".", "a",
        // while "a/./b" gives "a", "b".
        if (!piece.empty() && !(piece == "." && (absolute || i != 0))) out.push_back(piece);
        i = j + 1;
    }
    return out;
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) {
    // Identical text is equal without being split.
    if (a == b) return true;
    return components(a) == components(b);
}

std::string_view file_name(std::string_view path) {
    auto parts = components(path);
    if (parts.empty()) return {};
    std::string_view last = parts.back();
    // A path made only of the root or of a leading "." has no file name.
    if (last == "/" || last == ".") return {};
    return last;
}

NameParts split_name(std::string_view name) {
    std::size_t dot = name.rfind('.');
    // No dot, or a dot only in front (".mp4"), means no extension; ".." is caught first because
    // its last dot is not its first. For example, "clip.tar.mp4" gives the stem "clip.tar" and the
    // extension "mp4".
    if (name == ".." || dot == std::string_view::npos || dot == 0) return {name, {}, false};
    return {name.substr(0, dot), name.substr(dot + 1), true};
}

std::string file_stem(std::string_view path) { return valid_utf8(split_name(file_name(path)).stem); }

bool has_mp4_extension(std::string_view name) {
    NameParts parts = split_name(name);
    if (!parts.has_extension || parts.extension.size() != 3) return false;
    static constexpr std::string_view kMp4 = "mp4";
    for (std::size_t i = 0; i < 3; ++i) {
        char c = parts.extension[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kMp4[i]) return false;
    }
    return true;
}


bool metadata_readable(const std::string& path) {
    std::error_code ec;
    // std::filesystem::status follows links, so a dangling link counts as unreadable.
    std::filesystem::file_status st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st);
}

void PathSet::add(std::string_view path) {
    // Only one of a set of equal paths is kept: "/a//b" is not added after "/a/b".
    if (!contains(path)) paths_.emplace_back(path);
}

void PathSet::remove(std::string_view path) {
    // Every stored path equal to the argument is removed, whatever its spelling.
    std::erase_if(paths_, [&](const std::string& p) { return paths_equal(p, path); });
}

bool PathSet::contains(std::string_view path) const {
    return std::any_of(paths_.begin(), paths_.end(), [&](const std::string& p) { return paths_equal(p, path); });
}

}  // namespace tarvo
