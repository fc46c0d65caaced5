/*
 * Replaces and reads symbolic links on Linux. switch_link builds the new link under a temporary
 * name and renames it over the old one, so the path is never missing in between. read_link and
 * running_program give a link's target, or nothing when there is none.
 */
#include "platform/install_link.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "platform/process_id.h"

namespace tarvo::platform {

namespace fs = std::filesystem;

Result<void> switch_link(const fs::path& link, const fs::path& target) {
    // The temporary name sits in the link's own directory so the rename stays within one
    // filesystem. A leftover with that name is removed first, because symlink fails on a path that
    // already exists.
    const fs::path temp = link.parent_path() / ("." + link.filename().string() + ".new-" +
                                                std::to_string(current_process_id()));
    ::unlink(temp.c_str());
    if (::symlink(target.c_str(), temp.c_str()) != 0) {
        return PlatformError::plain("lien " + temp.string() + " : " + std::strerror(errno));
    }
    // rename replaces an existing link atomically, so readers see either the old target or the new
    // one.
    if (::rename(temp.c_str(), link.c_str()) != 0) {
        auto error = PlatformError::plain("bascule de " + link.string() + " : " + std::strerror(errno));
        ::unlink(temp.c_str());
        return error;
    }
    return {};
}

std::optional<fs::path> read_link(const fs::path& link) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(link, ec))) return std::nullopt;
    fs::path target = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    return target;
}

std::optional<fs::path> running_program() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

}  // namespace tarvo::platform
