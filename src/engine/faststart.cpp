#include "engine/faststart.h"

#include <algorithm>
#include <cstring>

#include "engine/file_bytes.h"

namespace tarvo {

namespace {

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

struct BoxHeader {
    uint64_t size = 0;    // whole box
    uint64_t header = 0;  // 8 or 16
    std::array<char, 4> type{};
};

// The box at buf[at, end): none when its header or its declared size does not
// fit in that range. Size 0 runs to `end`.
std::optional<BoxHeader> read_box(std::span<const uint8_t> buf, uint64_t at, uint64_t end) {
    if (at > end || end - at < 8) return std::nullopt;
    const uint8_t* p = buf.data() + at;
    BoxHeader h;
    std::memcpy(h.type.data(), p + 4, 4);
    const uint32_t size32 = be32(p);
    h.header = 8;
    if (size32 == 0) {
        h.size = end - at;
    } else if (size32 == 1) {
        if (end - at < 16) return std::nullopt;
        h.header = 16;
        h.size = be64(p + 8);
        if (h.size < 16) return std::nullopt;
    } else if (size32 < 8) {
        return std::nullopt;
    } else {
        h.size = size32;
    }
    if (h.size > end - at) return std::nullopt;
    return h;
}

bool is_type(const std::array<char, 4>& t, const char (&want)[5]) { return std::memcmp(t.data(), want, 4) == 0; }

bool is_container(const std::array<char, 4>& t) {
    return is_type(t, "trak") || is_type(t, "mdia") || is_type(t, "minf") || is_type(t, "stbl") || is_type(t, "edts");
}

// Adds delta to the `width`-byte entries of one chunk offset table.
bool shift_table(std::span<uint8_t> buf, uint64_t payload, uint64_t box_end, unsigned width, uint64_t delta,
                 MovedRange moved) {
    if (box_end - payload < 8) return false;
    const uint64_t count = be32(buf.data() + payload + 4);
    if (count > (box_end - payload - 8) / width) return false;
    uint8_t* entry = buf.data() + payload + 8;
    for (uint64_t i = 0; i < count; ++i, entry += width) {
        const uint64_t v = width == 4 ? be32(entry) : be64(entry);
        if (v < moved.from || v >= moved.to) continue;
        if (width == 4) put_be32(entry, static_cast<uint32_t>(v + delta));
        else put_be64(entry, v + delta);
    }
    return true;
}

}  // namespace

std::optional<std::vector<Mp4Box>> top_level_boxes(std::span<const uint8_t> file) {
    std::vector<Mp4Box> boxes;
    uint64_t at = 0;
    const uint64_t n = file.size();
    while (at < n) {
        auto h = read_box(file, at, n);
        if (!h) return std::nullopt;
        boxes.push_back({at, h->size, h->type});
        at += h->size;
    }
    return boxes;
}

bool shift_chunk_offsets(std::span<uint8_t> buf, std::size_t start, std::size_t end, uint64_t delta, MovedRange moved) {
    end = std::min(end, buf.size());
    uint64_t at = start;
    while (at < end) {
        auto h = read_box(buf, at, end);
        if (!h) return false;
        const uint64_t payload = at + h->header;
        const uint64_t box_end = at + h->size;
        if (is_container(h->type)) {
            if (!shift_chunk_offsets(buf, payload, box_end, delta, moved)) return false;
        } else if (is_type(h->type, "stco")) {
            if (!shift_table(buf, payload, box_end, 4, delta, moved)) return false;
        } else if (is_type(h->type, "co64")) {
            if (!shift_table(buf, payload, box_end, 8, delta, moved)) return false;
        }
        at = box_end;
    }
    return true;
}

std::error_code faststart_mp4(const std::filesystem::path& path, FaststartOutcome* outcome) {
    FaststartOutcome ignored;
    FaststartOutcome& result = outcome ? *outcome : ignored;
    result = FaststartOutcome::NotNeeded;

    std::vector<uint8_t> file;
    if (auto ec = read_file_bytes(path, file)) return ec;

    auto boxes = top_level_boxes(file);
    if (!boxes) {
        result = FaststartOutcome::Malformed;
        return {};
    }
    auto find = [&](const char (&t)[5]) {
        return std::find_if(boxes->begin(), boxes->end(), [&](const Mp4Box& b) { return b.is(t); });
    };
    auto moov = find("moov");
    auto mdat = find("mdat");
    if (moov == boxes->end() || mdat == boxes->end() || moov < mdat) return {};

    const uint64_t n = file.size();
    if (n + moov->size >= (uint64_t{1} << 32)) {
        result = FaststartOutcome::TooLarge;
        return {};
    }

    // The moov copy, its offsets into the bytes between the first mdat and the
    // old moov shifted by the moov size: those bytes move back by exactly that.
    std::vector<uint8_t> index(file.begin() + static_cast<std::ptrdiff_t>(moov->offset),
                               file.begin() + static_cast<std::ptrdiff_t>(moov->offset + moov->size));
    const uint64_t header = read_box(index, 0, index.size())->header;
    // A last box may declare size 0 ("to the end of the file"); in front of
    // the data it must carry its real size.
    if (be32(index.data()) == 0) put_be32(index.data(), static_cast<uint32_t>(index.size()));
    if (!shift_chunk_offsets(index, header, index.size(), moov->size, {mdat->offset, moov->offset})) {
        result = FaststartOutcome::Malformed;
        return {};
    }

    const std::span<const uint8_t> all(file);
    const std::span<const uint8_t> pieces[] = {
        all.subspan(0, mdat->offset),
        index,
        all.subspan(mdat->offset, moov->offset - mdat->offset),
        all.subspan(moov->offset + moov->size),
    };
    auto tmp = path;
    tmp.replace_extension("tmp");
    if (tmp == path) tmp += ".tmp";
    std::error_code ec = write_file_bytes(tmp, pieces, true);
    if (!ec) {
        // Keep the file's own permission bits.
        std::error_code perm_ec;
        auto st = std::filesystem::status(path, perm_ec);
        if (!perm_ec) std::filesystem::permissions(tmp, st.permissions(), perm_ec);
        std::filesystem::rename(tmp, path, ec);
    }
    if (ec) {
        // Our own half-written temporary file goes; anything else by that name stays.
        std::error_code rm_ec;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(tmp, rm_ec))) {
            std::filesystem::remove(tmp, rm_ec);
        }
        return ec;
    }
    result = FaststartOutcome::Moved;
    return {};
}

}  // namespace tarvo
