/*
 * Names the clip files, recognises the names it gives them, and keeps the clips folder bounded.
 * save_named_clip builds a stem from the cleaned game text and a local time stamp, then reserves a
 * free path and runs the writer. It then settles the reservation and prunes the folder. Pruning
 * touches only regular .mp4 files whose names match this naming scheme and that the library lookup
 * knows, plus the new file. The lookup is a global behind a mutex, replaced by
 * set_clip_library_lookup and copied before each use.
 */
#include "engine/clip_naming.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/os_error.h"
#include "core/log.h"
#include "engine/clip_publish.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// Length of the UTF-8 sequence at s[i] and its code point; an invalid byte
// counts as one character with no code point.
std::size_t next_char(std::string_view s, std::size_t i, std::optional<char32_t>& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. A continuation byte or 0xF8 and above gives 0. For example, 0xC3 >> 5 is
    // 6, so the length is 2.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A sequence cut short by the end of the text counts as one bad byte, so the caller advances
    // by one and goes on.
    if (len == 0 || i + len > s.size()) {
        cp.reset();
        return 1;
    }
    char32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        // A bad continuation invalidates only the lead byte. The next call starts at i + 1 and
        // reads that byte again as a lead.
        if ((c & 0xC0) != 0x80) {
            cp.reset();
            return 1;
        }
        v = (v << 6) | (c & 0x3F);
    }
    cp = v;
    return len;
}

bool removed_char(char32_t c) {
    // Drops the C0 and C1 control ranges and the nine listed characters.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    return std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

// Unicode White_Space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string two(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

}  // namespace

std::string clean_game_text(std::string_view game) {
    // Kept characters as (byte start, length, is white space).
    struct Piece {
        std::size_t at, len;
        bool space;
    };
    std::vector<Piece> kept;
    for (std::size_t i = 0; i < game.size();) {
        std::optional<char32_t> cp;
        const std::size_t len = next_char(game, i, cp);
        // Invalid bytes are kept one at a time and count as non-space, so they also stop the
        // trimming.
        if (!cp || !removed_char(*cp)) kept.push_back({i, len, cp && is_space(*cp)});
        i += len;
    }
    auto first = std::find_if(kept.begin(), kept.end(), [](const Piece& p) { return !p.space; });
    auto last = std::find_if(kept.rbegin(), kept.rend(), [](const Piece& p) { return !p.space; });
    std::string out;
    if (first != kept.end()) {
        // last.base() is one past the last non-space piece, so white space is trimmed only at the
        // ends and inner spaces stay.
        for (auto it = first; it != last.base(); ++it) out.append(game.substr(it->at, it->len));
    }
    // Text that is all removed characters or all white space, such as "  <>  ", becomes "Clip".
    return out.empty() ? "Clip" : out;
}

std::string clip_time_stamp(const std::tm* local, uint64_t unix_seconds) {
    // A null result from localtime_r, or a year 0, gives the raw seconds instead.
    if (!local || local->tm_year + 1900 == 0) return std::to_string(unix_seconds);
    char year[16];
    std::snprintf(year, sizeof year, "%04d", local->tm_year + 1900);
    return std::string(year) + "-" + two(local->tm_mon + 1) + "-" + two(local->tm_mday) + " " + two(local->tm_hour) +
           "-" + two(local->tm_min) + "-" + two(local->tm_sec);
}

std::string clip_time_stamp(uint64_t unix_seconds) {
    std::tm local{};
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    return clip_time_stamp(localtime_r(&t, &local), unix_seconds);
}

uint32_t requested_clip_seconds(std::string_view trigger) { return trigger == "kill" ? 30 : 300; }

ReservedClip reserve_clip_path(const fs::path& folder, const std::string& stem) {
    // For n of 1 the name is the bare stem; any other n adds a suffix, so 3 gives "stem-3.mp4".
    return reserve_first_free([&](int n) {
        return folder / (n == 1 ? stem + ".mp4" : stem + "-" + std::to_string(n) + ".mp4");
    });
}

bool has_mp4_extension(const fs::path& name) {
    const std::string s = name.filename().string();
    const auto dot = s.rfind('.');
    // The comparison is case-sensitive, so "a.MP4" fails. A name that is only ".mp4" fails too,
    // because its dot is at 0.
    return dot != std::string::npos && dot != 0 && s.compare(dot + 1, std::string::npos, "mp4") == 0;
}

std::vector<ClipFile> collect_clip_files(const fs::path& folder) {
    std::vector<ClipFile> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // An error opening or advancing the listing ends the scan with the files gathered so far.
    for (; !ec && it != end; it.increment(ec)) {
        if (!has_mp4_extension(it->path().filename())) continue;
        std::error_code meta_ec;
        // Regular files only: a folder, a link, a pipe or a socket named
        // like a clip is neither counted nor deleted.
        auto st = it->symlink_status(meta_ec);
        if (meta_ec || !fs::is_regular_file(st)) continue;
        auto written = fs::last_write_time(it->path(), meta_ec);
        if (meta_ec) continue;
        files.push_back({it->path(), written});
    }
    return files;
}

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DD HH-MM-SS".
bool is_time_stamp(std::string_view s) {
    if (s.size() != 19) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Positions 4, 7, 13 and 16 must be '-', position 10 a space, and every other position a
        // digit. The digit values are not range-checked.
        const char want = i == 4 || i == 7 || i == 13 || i == 16 ? '-' : i == 10 ? ' ' : '0';
        if (want == '0' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != want) return false;
    }
    return true;
}

// "{game} {stamp}" with a game text as clean_game_text leaves it.
bool is_clip_stem(std::string_view stem) {
    constexpr std::size_t kStamp = 19;
    // The stem needs at least one game character, the separating space and the 19-character stamp,
    // so 21 or more in all.
    if (stem.size() < kStamp + 2 || stem[stem.size() - kStamp - 1] != ' ') return false;
    if (!is_time_stamp(stem.substr(stem.size() - kStamp))) return false;
    const std::string_view game = stem.substr(0, stem.size() - kStamp - 1);
    // The game part must come back unchanged from clean_game_text, so edge spaces or removed
    // characters make the name foreign.
    return clean_game_text(game) == game;
}

// The stem less one trailing "-N", " (extrait)" or " (extrait N)"; none
// when it ends in none of them.
std::optional<std::string_view> strip_added_mark(std::string_view stem) {
    constexpr std::string_view kExcerpt = " (extrait";
    if (!stem.empty() && stem.back() == ')') {
        const auto open = stem.rfind(kExcerpt);
        if (open == std::string_view::npos) return std::nullopt;
        const std::string_view inside = stem.substr(open + kExcerpt.size(), stem.size() - 1 - open - kExcerpt.size());
        // An empty inside or a space followed by digits is accepted: " (extrait 2)" is stripped,
        // while " (extrait2)" is not.
        if (inside.empty() || (inside.front() == ' ' && all_digits(inside.substr(1)))) return stem.substr(0, open);
        return std::nullopt;
    }
    const auto dash = stem.rfind('-');
    // A lone trailing "-" is not a mark, because all_digits rejects the empty string.
    if (dash == std::string_view::npos || !all_digits(stem.substr(dash + 1))) return std::nullopt;
    return stem.substr(0, dash);
}

std::mutex g_lookup_mutex;
LibraryLookup g_library_lookup;

LibraryLookup library_lookup() {
    std::lock_guard lock(g_lookup_mutex);
    // Returns a copy, so the lookup runs without the mutex held.
    return g_library_lookup;
}

}  // namespace

bool is_own_clip_name(std::string_view file_name) {
    constexpr std::string_view kExt = ".mp4";
    if (file_name.size() <= kExt.size() || file_name.substr(file_name.size() - kExt.size()) != kExt) return false;
    std::optional<std::string_view> stem = file_name.substr(0, file_name.size() - kExt.size());
    // The stamp is tried first at each step: it ends in "-SS" itself.
    for (; stem; stem = strip_added_mark(*stem)) {
        if (is_clip_stem(*stem)) return true;
    }
    return false;
}

void set_clip_library_lookup(LibraryLookup lookup) {
    std::lock_guard lock(g_lookup_mutex);
    g_library_lookup = std::move(lookup);
}

void prune_clips_folder(const fs::path& folder, const LibraryLookup& known, std::size_t keep, const fs::path& spare) {
    std::vector<ClipFile> files = collect_clip_files(folder);
    std::erase_if(files, [](const ClipFile& f) { return !is_own_clip_name(f.path.filename().string()); });
    std::vector<fs::path> paths;
    for (const ClipFile& f : files) paths.push_back(f.path);
    // Missing or short answers are padded with false, so a file the library does not confirm is
    // never deleted.
    std::vector<bool> in_library = known ? known(paths) : std::vector<bool>{};
    in_library.resize(files.size(), false);
    std::vector<ClipFile> own;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (in_library[i] || (!spare.empty() && files[i].path == spare)) own.push_back(files[i]);
    }
    // Sorts newest first; files with equal times keep their listing order.
    std::stable_sort(own.begin(), own.end(), [](const ClipFile& a, const ClipFile& b) { return a.written > b.written; });
    // Every index from keep onward goes. With keep 3 and five known files, the two oldest are
    // removed. The spare counts toward keep but is never removed itself.
    for (std::size_t i = keep; i < own.size(); ++i) {
        if (!spare.empty() && own[i].path == spare) continue;
        std::error_code ec;
        if (fs::remove(own[i].path, ec)) {
            write_log("Clip effacé (seuls les " + std::to_string(keep) + " plus récents sont gardés) : " +
                      own[i].path.string());
        }
    }
}

SavedClip save_named_clip(std::string_view current_game, std::string_view trigger, const fs::path& folder,
                          uint64_t unix_seconds, const ClipWriter& write) {
    // For example, a game of " Foo? " gives "Foo" followed by a space and the stamp.
    const std::string stem = clean_game_text(current_game) + " " + clip_time_stamp(unix_seconds);
    {
        // The folder may have been removed while the program ran.
        std::error_code ec;
        // This error is ignored; a folder that still cannot be used surfaces as the reservation's
        // error.
        fs::create_directories(folder, ec);
    }
    auto reserved = reserve_clip_path(folder, stem);
    if (reserved.error) {
        // No name could be held (a folder that cannot be written, no file
        // handle left, the program ending): nothing is written anywhere.
        const std::string error =
            "Écriture du clip impossible (création du fichier : " + os_error_text(reserved.error.value()) + ")";
        write_log("Clip raté : " + error);
        return {false, {}, error};
    }
    const uint32_t seconds = requested_clip_seconds(trigger);

    // Only the writer's run is timed, not the reservation or the pruning.
    const auto start = std::chrono::steady_clock::now();
    auto error = write(reserved.path, seconds);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

    // The save is over: an empty reservation left by a failure goes.
    reserved.settle();
    if (error) {
        write_log("Clip raté : " + *error);
        return {false, {}, *error};
    }
    write_log("Clip écrit en " + std::to_string(ms.count()) + " ms : " + reserved.path.string());
    // The new file is passed as the spare, so it survives pruning even before the library knows
    // it.
    prune_clips_folder(folder, library_lookup(), kKeptClips, reserved.path);
    return {true, reserved.path, {}};
}

}  // namespace tarvo
