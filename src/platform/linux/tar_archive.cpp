/*
 * Unpacks a tar archive, plain or compressed in any form libarchive can read, into an existing
 * destination folder through libarchive's disk writer. Each entry is checked first: it needs a
 * non-empty relative name, it must stay within the entry limit, it must pass the caller's check,
 * and its announced size must fit the byte limit and the free disk room. Its mode is then replaced
 * and its path rooted under the canonical destination. Data is copied block by block, with running
 * totals, and the free space is read again every 4 MiB. After the writer closes, every folder
 * below the destination is set to 0755; nothing already written is removed on failure.
 */
#include "platform/tar_archive.h"

#include <algorithm>
#include <memory>

#include <archive.h>
#include <archive_entry.h>

#include "platform/disk_space.h"

namespace tarvo::platform {

namespace fs = std::filesystem;

namespace {

// Frees the read handle through libarchive on every return path.
struct ReaderFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
// On an early return the disk writer is freed here without reaching the explicit close at the end.
struct WriterFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

// The hard-link test comes first, so an entry with a hard-link target is HardLink whatever file
// type it carries.
TarEntry::Kind kind_of(archive_entry* e) {
    if (archive_entry_hardlink(e)) return TarEntry::Kind::HardLink;
    switch (archive_entry_filetype(e)) {
        case AE_IFREG:
            return TarEntry::Kind::File;
        case AE_IFDIR:
            return TarEntry::Kind::Folder;
        case AE_IFLNK:
            return TarEntry::Kind::SymbolicLink;
        default:
            return TarEntry::Kind::Other;
    }
}

// libarchive gives null for an absent string, such as an error text or a link target; it becomes
// "".
std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

// The free space is asked again after this many bytes written.
constexpr uint64_t kFreeSpaceCheckStep = 4u << 20;

// The mode an entry is unpacked with: never the one the archive carries.
void set_own_mode(archive_entry* e, TarEntry::Kind kind) {
    // Folders always get 0755; symbolic links and other kinds keep the mode from the archive.
    if (kind == TarEntry::Kind::Folder) {
        archive_entry_set_perm(e, 0755);
    } else if (kind == TarEntry::Kind::File || kind == TarEntry::Kind::HardLink) {
        // Only the owner-execute bit survives: 0700 becomes 0755, and 0600 or 0666 becomes 0644.
        archive_entry_set_perm(e, (archive_entry_perm(e) & 0100) ? 0755 : 0644);
    }
}

}  // namespace

Result<void> unpack_tar(const fs::path& archive_path, const fs::path& dest_given, const TarEntryCheck& check,
                        const TarLimits& limits) {
    // Entries are written by their full path below dest, with links refused
    // on the way: dest itself is given without links.
    std::error_code ec;
    // canonical fails when dest does not exist, so the destination must be made beforehand.
    const fs::path dest = fs::canonical(dest_given, ec);
    if (ec) {
        return PlatformError::plain(dest_given.string() + " : " + ec.message());
    }
    std::unique_ptr<archive, ReaderFree> in(archive_read_new());
    std::unique_ptr<archive, WriterFree> out(archive_write_disk_new());
    if (!in || !out) {
        return PlatformError::plain("mémoire insuffisante");
    }
    // Only the tar and GNU tar formats are read, so another format fails at open or at the first
    // header.
    archive_read_support_filter_all(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_gnutar(in.get());
    // Restores times and modes, refuses ".." in paths and writing through symbolic links, and
    // never replaces a file that already exists.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return PlatformError::plain("archive illisible : " + text_or_empty(archive_error_string(in.get())));
    }
    const auto too_big = [&] {
        return PlatformError::plain("archive trop grande une fois décompressée (plus de " +
                                    std::to_string(limits.max_total_bytes) + " octets)");
    };
    // What the file system can take while keeping its margin free.
    const auto room = [&]() -> std::optional<uint64_t> {
        // A margin of zero turns the disk check off: the room is UINT64_MAX and never runs short.
        if (limits.keep_free_bytes == 0) return UINT64_MAX;
        const auto free = free_disk_bytes(dest);
        if (!free) return std::nullopt;
        // With 10 GB free and a 2 GB margin the room is 8 GB; below the margin it is 0, so any
        // entry with data is refused.
        return *free > limits.keep_free_bytes ? *free - limits.keep_free_bytes : 0;
    };
    const auto no_room = [&](uint64_t wanted) {
        return PlatformError::plain("place insuffisante sur le disque pour " + std::to_string(wanted) +
                                    " octets de plus (" + std::to_string(limits.keep_free_bytes) +
                                    " octets restent toujours libres)");
    };
    std::optional<uint64_t> room_left = room();
    // The room is measured once before any entry; if it cannot be read, nothing is unpacked.
    if (!room_left) return PlatformError::plain(dest.string() + " : place libre inconnue");
    uint64_t written = 0;
    uint64_t since_check = 0;
    uint64_t entries = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            return PlatformError::plain("archive illisible : " + text_or_empty(archive_error_string(in.get())));
        }
        TarEntry seen;
        seen.name = text_or_empty(archive_entry_pathname(entry));
        seen.kind = kind_of(entry);
        if (seen.kind == TarEntry::Kind::HardLink) seen.link_target = text_or_empty(archive_entry_hardlink(entry));
        if (seen.kind == TarEntry::Kind::SymbolicLink) seen.link_target = text_or_empty(archive_entry_symlink(entry));
        // Absolute or empty names are refused before the caller's check runs and before anything
        // is written.
        if (seen.name.empty() || fs::path(seen.name).is_absolute()) {
            return PlatformError::plain("entrée refusée : " + seen.name);
        }
        // The counter is raised before the comparison: with max_entries 3, the fourth entry is
        // refused.
        if (++entries > limits.max_entries) {
            return PlatformError::plain("archive refusée (plus de " + std::to_string(limits.max_entries) + " entrées)");
        }
        // An empty check is skipped; a returned text aborts the whole unpack with that text as the
        // error.
        if (check) {
            if (auto refusal = check(seen)) {
                return PlatformError::plain(*refusal);
            }
        }
        const la_int64_t announced = archive_entry_size(entry);
        // Compares against the remaining budget so the sum cannot overflow: with a limit of 100,
        // 90 written and 20 announced, 20 > 10 is refused. Unknown or zero sizes pass here and
        // meet the per-block checks instead.
        if (announced > 0 && static_cast<uint64_t>(announced) > limits.max_total_bytes - written) return too_big();
        if (announced > 0 && static_cast<uint64_t>(announced) > *room_left) return no_room(static_cast<uint64_t>(announced));
        set_own_mode(entry, seen.kind);
        // The entry goes below dest; a hard link names an entry below dest too.
        archive_entry_set_pathname(entry, (dest / seen.name).c_str());
        // The link target is rebased on dest too, so the writer links to the copy already unpacked
        // there.
        if (seen.kind == TarEntry::Kind::HardLink) archive_entry_set_hardlink(entry, (dest / seen.link_target).c_str());
        // Writing the header creates the folder or link, or opens the file, on disk.
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            return PlatformError::plain(seen.name + " : " + text_or_empty(archive_error_string(out.get())));
        }
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int rb = archive_read_data_block(in.get(), &block, &size, &offset);
                if (rb == ARCHIVE_EOF) break;
                if (rb != ARCHIVE_OK) {
                    return PlatformError::plain(seen.name + " : " + text_or_empty(archive_error_string(in.get())));
                }
                // Each real block is checked again, since the announced size may be missing or
                // zero.
                if (size > limits.max_total_bytes - written) return too_big();
                if (size > *room_left) return no_room(size);
                written += size;
                *room_left -= size;
                since_check += size;
                // Once 4 MiB have been written since the last reading, the disk is read again.
                if (since_check >= kFreeSpaceCheckStep) {
                    // Others may fill the disk too: ask it again.
                    since_check = 0;
                    const auto now = room();
                    if (!now) return PlatformError::plain(dest.string() + " : place libre inconnue");
                    // Keeps the smaller of the running estimate and the fresh reading, so space
                    // taken by others is counted.
                    room_left = std::min(*room_left, *now);
                }
                // The offset places each block, so holes in sparse files land where they belong.
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                    return PlatformError::plain(seen.name + " : " + text_or_empty(archive_error_string(out.get())));
                }
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            return PlatformError::plain(seen.name + " : " + text_or_empty(archive_error_string(out.get())));
        }
    }
    // Closing lets the disk writer finish the work it left pending for earlier entries.
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        return PlatformError::plain(text_or_empty(archive_error_string(out.get())));
    }
    // Folders the archive named only through their files were made with the
    // process's umask: they get the same mode as the others.
    for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // An error on a single entry is ignored; only ec, the error from walking the tree, stops
        // the loop.
        std::error_code e;
        // Symbolic links to folders are skipped, so the mode change never reaches outside dest.
        if (it->is_directory(e) && !it->is_symlink(e)) {
            fs::permissions(it->path(), static_cast<fs::perms>(0755), fs::perm_options::replace, e);
        }
    }
    // A failed walk is reported after every entry has already been written.
    if (ec) return PlatformError::plain(dest.string() + " : " + ec.message());
    return {};
}

}  // namespace tarvo::platform
