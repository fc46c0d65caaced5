#include "engine/clip_publish.h"

#include <cerrno>
#include <cstdio>

#include "engine/clip_naming.h"
#include "engine/faststart.h"
#include "platform/file_bytes.h"
#include "platform/file_publish.h"

namespace tarvo {

namespace fs = std::filesystem;

ReservedName reserve_first_free(const std::function<fs::path(int)>& candidate) {
    constexpr int kMaxTries = 10'000;
    for (int n = 1; n <= kMaxTries; ++n) {
        fs::path path = candidate(n);
        errno = 0;
        // "x": fails when the name exists (O_EXCL), so no file is ever overwritten.
        if (std::FILE* f = std::fopen(path.c_str(), "wbx")) {
            std::fclose(f);
            return {path, {}};
        }
        const int err = errno ? errno : EIO;
        if (err != EEXIST) return {path, std::error_code(err, std::generic_category())};
    }
    return {candidate(1), std::make_error_code(std::errc::file_exists)};
}

fs::path part_path(const fs::path& path) {
    fs::path part = path;
    part += ".part";
    return part;
}

bool is_name_reservation(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    return fs::file_size(path, ec) == 0 && !ec;
}

bool name_taken(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !is_name_reservation(path);
}

platform::Result<void> publish_file(const fs::path& finished, const fs::path& path) {
    if (is_name_reservation(path)) {
        std::error_code ec;
        fs::rename(finished, path, ec);
        if (ec) return platform::PlatformError::from_errno(ec.value());
    } else if (auto renamed = platform::rename_no_replace(finished, path); !renamed.ok()) {
        return renamed;
    }
    sync_folder(path.parent_path());
    return {};
}

void remove_own_file(const fs::path& path) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path, ec);
}

std::optional<std::string> write_and_publish(const fs::path& path, const PartWriter& write, const StageFailure& fail) {
    const fs::path part = part_path(path);
    remove_own_file(part);  // a leftover of an interrupted save
    auto error = write(part);
    if (!error) {
        if (auto moved = faststart_mp4(part); !moved.ok()) error = fail("index", moved.error().text());
    }
    if (!error) {
        if (auto published = publish_file(part, path); !published.ok()) {
            error = fail("finalisation", published.error().text());
        }
    }
    if (error) {
        remove_own_file(part);
        if (is_name_reservation(path)) remove_own_file(path);
    }
    return error;
}

std::vector<fs::path> remove_torn_saves(const fs::path& folder) {
    std::vector<fs::path> parts;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".part") parts.push_back(it->path());
    }

    std::vector<fs::path> removed;
    auto remove = [&](const fs::path& path) {
        std::error_code st_ec, rm_ec;
        if (fs::is_regular_file(fs::symlink_status(path, st_ec)) && fs::remove(path, rm_ec)) removed.push_back(path);
    };
    for (const fs::path& part : parts) {
        fs::path name = part;
        name.replace_extension();
        if (!has_mp4_extension(name.filename()) || !is_name_reservation(name)) continue;
        if (!fs::is_regular_file(fs::symlink_status(part, ec))) continue;
        fs::path rewrite = name;
        rewrite += ".tmp";
        remove(part);
        remove(rewrite);
        // The reservation last: a sweep cut short leaves a pair that the next one finds.
        remove(name);
    }
    return removed;
}

}  // namespace tarvo
