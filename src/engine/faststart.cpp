#include "engine/faststart.h"

#include <algorithm>
#include <cstring>

#include "platform/file_bytes.h"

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

bool is_container(const Mp4Box& b) {
    return b.is("trak") || b.is("mdia") || b.is("minf") || b.is("stbl") || b.is("edts");
}

// Adds delta to the `width`-byte entries of one chunk offset table that point
// into the moved range.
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

// The box at [at, end) from its first 16 bytes (`avail` of them present):
// none when its header or its declared size does not fit. Size 0 runs to end.
std::optional<Mp4Box> parse_box_header(const uint8_t* p, std::size_t avail, uint64_t at, uint64_t end,
                                       uint64_t* header_size = nullptr) {
    if (at > end || end - at < 8 || avail < 8) return std::nullopt;
    Mp4Box box;
    box.offset = at;
    std::memcpy(box.type.data(), p + 4, 4);
    uint64_t header = 8;
    const uint32_t size32 = be32(p);
    if (size32 == 0) {
        box.size = end - at;
    } else if (size32 == 1) {
        if (end - at < 16 || avail < 16) return std::nullopt;
        header = 16;
        box.size = be64(p + 8);
        if (box.size < 16) return std::nullopt;
    } else if (size32 < 8) {
        return std::nullopt;
    } else {
        box.size = size32;
    }
    if (box.size > end - at) return std::nullopt;
    if (header_size) *header_size = header;
    return box;
}

// The top-level boxes in file order; none when they do not cover the file
// exactly (a truncated file, trailing bytes, an invalid size); the error of a
// failed read.
platform::Result<std::optional<std::vector<Mp4Box>>> top_level_boxes(const FileReader& file) {
    std::vector<Mp4Box> boxes;
    const uint64_t size = file.size();
    uint64_t at = 0;
    while (at < size) {
        uint8_t head[16];
        const std::size_t avail = static_cast<std::size_t>(std::min<uint64_t>(16, size - at));
        if (auto read = file.read_at(at, {head, avail}); !read.ok()) return read.error();
        auto box = parse_box_header(head, avail, at, size);
        if (!box) return std::optional<std::vector<Mp4Box>>();
        boxes.push_back(*box);
        at += box->size;
    }
    return std::optional(std::move(boxes));
}

}  // namespace

bool shift_chunk_offsets(std::span<uint8_t> buf, std::size_t start, std::size_t end, uint64_t delta, MovedRange moved) {
    end = std::min(end, buf.size());
    uint64_t at = start;
    while (at < end) {
        uint64_t header = 0;
        auto box = parse_box_header(buf.data() + at, end - at, at, end, &header);
        if (!box) return false;
        const uint64_t payload = at + header;
        const uint64_t box_end = at + box->size;
        if (is_container(*box)) {
            if (!shift_chunk_offsets(buf, payload, box_end, delta, moved)) return false;
        } else if (box->is("stco")) {
            if (!shift_table(buf, payload, box_end, 4, delta, moved)) return false;
        } else if (box->is("co64")) {
            if (!shift_table(buf, payload, box_end, 8, delta, moved)) return false;
        }
        at = box_end;
    }
    return true;
}

platform::Result<void> faststart_mp4(const std::filesystem::path& path, FaststartOutcome* outcome,
                                     const TemporaryMade& temporary_made) {
    FaststartOutcome ignored;
    FaststartOutcome& result = outcome ? *outcome : ignored;
    result = FaststartOutcome::NotNeeded;

    FileReader file;
    if (auto opened = file.open(path); !opened.ok()) return opened;
    const uint64_t n = file.size();

    auto read_boxes = top_level_boxes(file);
    if (!read_boxes) return read_boxes.error();
    auto& boxes = *read_boxes;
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

    if (n + moov->size >= (uint64_t{1} << 32)) {
        result = FaststartOutcome::TooLarge;
        return {};
    }

    // The index, its offsets into the bytes between the first mdat and the
    // old index shifted by the index size: those bytes move back by exactly that.
    std::vector<uint8_t> index(moov->size);
    if (auto read = file.read_at(moov->offset, index); !read.ok()) return read;
    uint64_t header = 0;
    parse_box_header(index.data(), index.size(), 0, index.size(), &header);
    if (!shift_chunk_offsets(index, header, index.size(), moov->size, {mdat->offset, moov->offset})) {
        result = FaststartOutcome::Malformed;
        return {};
    }
    // A last box may declare size 0 ("to the end of the file"); in front of
    // the data it must carry its real size.
    if (be32(index.data()) == 0) put_be32(index.data(), static_cast<uint32_t>(index.size()));

    auto tmp = path;
    tmp.replace_extension("tmp");
    if (tmp == path) tmp += ".tmp";
    platform::Result<void> written;
    {
        FileWriter out;
        // Written without a name where the file system allows, and named
        // once whole: a process killed meanwhile leaves nothing behind.
        const bool unnamed = out.create_unnamed(tmp.parent_path()).ok();
        written = unnamed ? platform::Result<void>{} : out.create_fresh(tmp);
        if (written.ok() && !unnamed && temporary_made) temporary_made(tmp, out.identity());
        if (written.ok()) written = out.copy_from(file, 0, mdat->offset);
        if (written.ok()) written = out.write(index);
        if (written.ok()) written = out.copy_from(file, mdat->offset, moov->offset - mdat->offset);
        if (written.ok()) written = out.copy_from(file, moov->offset + moov->size, n - moov->offset - moov->size);
        if (written.ok() && unnamed) {
            if (temporary_made) temporary_made(tmp, out.identity());
            written = out.name_fresh(tmp);
        }
        if (written.ok()) written = out.finish(true);
    }
    if (written.ok()) {
        // Keep the file's own permission bits.
        std::error_code perm_ec;
        auto st = std::filesystem::status(path, perm_ec);
        if (!perm_ec) std::filesystem::permissions(tmp, st.permissions(), perm_ec);
        std::error_code ec;
        std::filesystem::rename(tmp, path, ec);
        if (ec) written = platform::PlatformError::from_errno(ec.value());
        else sync_folder(path.parent_path());
    }
    if (!written.ok()) {
        // Our own half-written temporary file goes; anything else by that name stays.
        std::error_code rm_ec;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(tmp, rm_ec))) {
            std::filesystem::remove(tmp, rm_ec);
        }
        return written;
    }
    result = FaststartOutcome::Moved;
    return {};
}

}  // namespace tarvo
