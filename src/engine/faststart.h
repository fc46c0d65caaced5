// Moves the index (moov box) of an MP4 file in front of its media data (the
// first mdat box) and shifts the chunk offsets that the move displaces, so a
// player can start before it has the whole file. The file is replaced through
// a temporary sibling: it is always either the old file or the whole new one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/file_reserve.h"
#include "platform/result.h"

namespace tarvo {

enum class FaststartOutcome {
    Moved,       // the index now comes first
    NotNeeded,   // no moov, no mdat, or the index already first: file untouched
    TooLarge,    // 32-bit chunk offsets could overflow: file untouched
    Malformed,   // a box or table runs past its parent, or the boxes do not
                 // cover the file exactly: file untouched
};

struct Mp4Box {
    uint64_t offset = 0;
    uint64_t size = 0;  // header included
    std::array<char, 4> type{};
    bool is(const char (&t)[5]) const { return type[0] == t[0] && type[1] == t[1] && type[2] == t[2] && type[3] == t[3]; }
};

// Offsets in [from, to) move by delta.
struct MovedRange {
    uint64_t from = 0;
    uint64_t to = 0;
};

// Walks the boxes in buf[start, end) (descending into trak, mdia, minf, stbl
// and edts) and adds delta to every stco/co64 entry inside `moved`. False, with
// the buffer possibly half changed, when a box runs past its parent or a table
// past its box.
bool shift_chunk_offsets(std::span<uint8_t> buf, std::size_t start, std::size_t end, uint64_t delta, MovedRange moved);

// Told of the temporary sibling (its path and identity) before its name appears.
using TemporaryMade = std::function<void(const std::filesystem::path&, const platform::FileIdentity&)>;

// Rewrites the file with its index first. Only the box headers and the index
// are read into memory; the media data is copied from file to file. An error
// is that of the read, the write of the temporary sibling (the extension
// replaced by "tmp", written before it gets its name where the file system
// allows, and replacing whatever held the name) or the rename; the file at
// the path is then unchanged.
platform::Result<void> faststart_mp4(const std::filesystem::path& path, FaststartOutcome* outcome = nullptr,
                                     const TemporaryMade& temporary_made = {});

}  // namespace tarvo
