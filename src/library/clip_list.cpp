#include "library/clip_list.h"
#include "base/utf8_text.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "core/paths.h"
#include "library/library.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// The paths of the folder's entries whose names carry the mp4 extension, in
// listing order; a folder that cannot be listed gives none.
std::vector<std::string> mp4_entries(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (has_mp4_extension(p.filename().native())) out.push_back(p.native());
    }
    return out;
}

}  // namespace

std::optional<nlohmann::json> clip_to_json(const std::string& path, const std::vector<Entry>& entries,
                                           const PathSet& uploading) {
    std::error_code ec;
    // A link is no clip: the page could otherwise reveal, upload or delete
    // whatever file it leads to (the clip route never serves one either).
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return std::nullopt;
    const uintmax_t size = fs::file_size(path, ec);
    // Empty: a name that a save holds while it writes, or that a killed save left.
    if (ec || size == 0) return std::nullopt;
    const fs::file_time_type modified = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    const auto since_1970 = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(modified))
                                .time_since_epoch()
                                .count();
    if (since_1970 < 0) return std::nullopt;

    const Entry* found = nullptr;
    for (const Entry& e : entries) {
        if (paths_equal(e.path, path)) {
            found = &e;
            break;
        }
    }
    const Entry entry = found ? *found : blank_entry(path);
    const std::string name = file_stem(path);

    nlohmann::json clip = nlohmann::json::object();
    clip["at"] = static_cast<uint64_t>(since_1970);
    clip["clip_id"] = entry.clip_id;
    clip["game"] = clip_game_name(entry);
    clip["name"] = name;
    clip["path"] = valid_utf8(path);
    clip["size"] = static_cast<uint64_t>(size);
    clip["title"] = entry.title.empty() ? name : entry.title;
    clip["trigger"] = entry.trigger;
    clip["uploading"] = uploading.contains(path);
    clip["url"] = entry.url;
    return clip;
}

std::vector<nlohmann::json> list_clips_in(const fs::path& folder, const PathSet& uploading) {
    std::vector<Entry> entries;
    {
        std::lock_guard guard(library_lock());
        entries = load_library();
    }

    std::vector<std::string> paths = mp4_entries(folder);
    for (const Entry& e : entries) {
        if (!metadata_readable(e.path)) continue;
        const bool listed = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return paths_equal(p, e.path); });
        if (!listed) paths.push_back(e.path);
    }

    std::vector<nlohmann::json> clips;
    for (const std::string& p : paths) {
        if (auto clip = clip_to_json(p, entries, uploading)) clips.push_back(std::move(*clip));
    }
    std::stable_sort(clips.begin(), clips.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return a["at"].get<uint64_t>() > b["at"].get<uint64_t>();
    });
    return clips;
}

std::vector<nlohmann::json> list_clips(const PathSet& uploading) { return list_clips_in(clips_folder(), uploading); }

}  // namespace tarvo
