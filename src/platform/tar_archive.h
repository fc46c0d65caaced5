// Unpacking a tar archive (plain or compressed) into a folder. Every entry is
// shown to the caller first, who may refuse it; the unpacking stops at the
// first refusal or error. The modes are never the archive's: folders, and
// files that the archive marks executable by their owner, get 0755, other
// files 0644 (never setuid, setgid, sticky, nor writable by anyone else).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.h"

namespace tarvo::platform {

struct TarEntry {
    enum class Kind { File, Folder, SymbolicLink, HardLink, Other };
    std::string name;         // the path stored in the archive, as given
    Kind kind = Kind::Other;
    std::string link_target;  // for links: where the link points, as given
};

// Returns the reason for refusing an entry, or nothing to accept it.
using TarEntryCheck = std::function<std::optional<std::string>(const TarEntry&)>;

// How much an archive may put on disk: the file bytes of all its entries
// together, its number of entries, and the free space it must leave on the
// destination's file system (checked before the first entry and as the
// files grow).
struct TarLimits {
    uint64_t max_total_bytes = UINT64_MAX;
    uint64_t max_entries = UINT64_MAX;
    uint64_t keep_free_bytes = 0;
};

// Unpacks archive into the existing folder dest. Besides the caller's check,
// entries with an absolute path or a ".." component and writes through a
// link are refused here too. Unpacking stops as soon as the limits would be
// passed (an entry that announces more than is left is not begun). The
// error of the first refusal or failure; what was already unpacked stays in
// dest.
Result<void> unpack_tar(const std::filesystem::path& archive, const std::filesystem::path& dest,
                        const TarEntryCheck& check, const TarLimits& limits = {});

}  // namespace tarvo::platform
