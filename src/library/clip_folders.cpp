/*
 * Decides which files may be read as clips. The recording folders that OBS reports are kept,
 * resolved, in one process-wide guarded list. clip_file_for first accepts this program's own
 * ".mp4" clips lying in the clips folder. Otherwise it falls back to ".mp4" or ".mkv" files known
 * to the library that are owned regular files, and for an upload they must lie directly in one of
 * the allowed folders. Folders are compared after fs::canonical, so links in their paths are
 * resolved first.
 */
#include "library/clip_folders.h"

#include <algorithm>
#include <system_error>

#include "base/guarded.h"
#include "core/paths.h"
#include "library/clip_path.h"
#include "library/library.h"
#include "platform/process_id.h"
#include "platform/video_file.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// The function-local static is built on first use and shared by every thread through its guard.
Guarded<std::vector<fs::path>>& reported_folders() {
    static Guarded<std::vector<fs::path>> folders;
    return folders;
}

// The comparison ignores ASCII case, so `wanted` must be lower case: "a.MKV" matches "mkv", while
// ".mkv" has no extension.
bool extension_is(std::string_view name, std::string_view wanted) {
    NameParts parts = split_name(name);
    if (!parts.has_extension || parts.extension.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        char c = parts.extension[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != wanted[i]) return false;
    }
    return true;
}

// This program's own clip: a regular ".mp4" file directly in the clips folder.
std::optional<std::string> own_clip(const fs::path& requested) {
    // This first test checks the name as requested, before any link is resolved.
    if (!has_mp4_extension(file_name(requested.native()))) return std::nullopt;
    std::error_code ec;
    const fs::path real = fs::canonical(requested, ec);
    if (ec) return std::nullopt;
    if (!fs::is_regular_file(real, ec) || ec) return std::nullopt;
    // The test is repeated on the resolved name, because a link named ".mp4" can lead to a file
    // with another name.
    if (!has_mp4_extension(real.filename().native())) return std::nullopt;
    const fs::path folder = fs::canonical(clips_folder(), ec);
    // The parent must equal the resolved clips folder, so a file in a subfolder is refused.
    if (ec || real.parent_path() != folder) return std::nullopt;
    return real.native();
}

}  // namespace

void add_obs_record_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (ec || !fs::is_directory(real, ec) || ec) return;
    auto folders = reported_folders().access();
    // A folder reported again resolves to the same path and is kept once.
    if (std::find(folders->begin(), folders->end(), real) == folders->end()) folders->push_back(std::move(real));
}

// The list is copied while the guard is held, so callers can iterate it without holding the lock.
std::vector<fs::path> obs_record_folders() { return *reported_folders().access(); }

bool own_single_file(const platform::FileState& file) {
    return file.regular && file.owner == current_user_id() && file.links == 1;
}

bool has_clip_extension(std::string_view name) { return extension_is(name, "mp4") || extension_is(name, "mkv"); }

std::optional<fs::path> directly_in(const fs::path& path, const fs::path& folder) {
    const fs::path name = path.filename();
    // An empty name, "." or ".." would name the folder itself or its parent rather than an entry
    // in it.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::error_code ec;
    const fs::path parent = fs::canonical(path.parent_path(), ec);
    if (ec) return std::nullopt;
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec || parent != real_folder) return std::nullopt;
    // Only the parent is resolved; the name is appended as given, so a link in the folder stays a
    // link.
    return parent / name;
}

std::optional<std::string> clip_file_for(std::optional<std::string_view> requested, ClipUse use) {
    if (!requested || requested->empty()) return std::nullopt;
    const fs::path path{std::string(*requested)};
    // Relative paths are refused, since their meaning would depend on the working directory.
    if (!path.is_absolute()) return std::nullopt;
    if (auto own = own_clip(path)) return own;

    // A clip OBS wrote: known to the library, never through a link.
    if (!has_clip_extension(file_name(*requested))) return std::nullopt;
    std::vector<fs::path> folders{clips_folder()};
    if (use == ClipUse::Upload) {
        for (auto& f : obs_record_folders()) folders.push_back(std::move(f));
    }
    std::optional<fs::path> placed;
    if (use == ClipUse::Upload) {
        for (const auto& folder : folders) {
            if ((placed = directly_in(path, folder))) break;
        }
    } else {
        std::error_code ec;
        const fs::path parent = fs::canonical(path.parent_path(), ec);
        if (!ec) placed = parent / path.filename();
    }
    if (!placed || !platform::own_regular_file(*placed)) return std::nullopt;
    // The library is asked about the path as requested, not the resolved one; front() is the
    // answer for that single path.
    if (!library_holds({std::filesystem::path(*requested)}).front()) return std::nullopt;
    return placed->native();
}

}  // namespace tarvo
