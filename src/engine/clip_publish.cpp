#include "engine/clip_publish.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "bus/work_gate.h"
#include "engine/clip_naming.h"
#include "engine/faststart.h"
#include "engine/save_journal.h"
#include "platform/file_bytes.h"
#include "platform/file_publish.h"
#include "platform/file_reserve.h"
#include "platform/open_folder.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// The reservations held now, under one lock: each one's journal record.
struct Held {
    uint64_t ticket;
    fs::path path;
    platform::FileIdentity identity;
    uint64_t record;  // in the save journal; 0 for none
};

struct SaveBook {
    std::mutex mutex;
    std::vector<Held> held;
    uint64_t next_ticket = 1;
};

SaveBook& book() {
    static SaveBook* b = new SaveBook;  // outlives the threads that may still save at exit
    return *b;
}

bool same_empty_file(const fs::path& path, const platform::FileIdentity& identity) {
    const auto now = platform::regular_file_at(path);
    return now && now->identity == identity && now->size == 0;
}

// Makes an empty file at `path`, never over another, with its record in the
// save journal before its name appears (`record`, 0 when none was made) and
// its identity in `identity`.
platform::Result<void> make_recorded_file(const fs::path& path, uint64_t& record,
                                          platform::FileIdentity& identity) {
    record = 0;
    identity = {};
    if (auto unnamed = platform::UnnamedFile::create(path.parent_path())) {
        identity = (*unnamed)->identity();
        record = journal_record(path, identity);
        auto named = (*unnamed)->name_as(path);
        if (!named.ok()) {
            journal_drop(record);
            record = 0;
        }
        return named;
    }
    // A file system that makes no file without a name: created, then recorded.
    errno = 0;
    // "x": fails when the name exists (O_EXCL), so no file is ever overwritten.
    std::FILE* f = std::fopen(path.c_str(), "wbx");
    if (!f) return platform::PlatformError::from_errno(errno ? errno : EIO);
    std::fclose(f);
    if (const auto made = platform::regular_file_at(path)) {
        identity = made->identity;
        record = journal_record(path, identity);
    }
    return {};
}

}  // namespace

ReservedName::ReservedName(ReservedName&& other) noexcept
    : path(std::move(other.path)), error(other.error), ticket_(std::exchange(other.ticket_, 0)) {}

ReservedName& ReservedName::operator=(ReservedName&& other) noexcept {
    if (this != &other) {
        settle();
        path = std::move(other.path);
        error = other.error;
        ticket_ = std::exchange(other.ticket_, 0);
    }
    return *this;
}

ReservedName::~ReservedName() { settle(); }

void ReservedName::settle() {
    if (ticket_ == 0) return;
    SaveBook& b = book();
    std::lock_guard lock(b.mutex);
    auto it = std::find_if(b.held.begin(), b.held.end(), [&](const Held& h) { return h.ticket == ticket_; });
    ticket_ = 0;
    if (it == b.held.end()) return;
    // The file first, the record after: a kill in between leaves a record of nothing.
    if (same_empty_file(it->path, it->identity)) {
        std::error_code ec;
        fs::remove(it->path, ec);
    }
    journal_drop(it->record);
    b.held.erase(it);
}

ReservedName reserve_first_free(const std::function<fs::path(int)>& candidate) {
    constexpr int kMaxTries = 10'000;
    SaveBook& b = book();
    std::lock_guard lock(b.mutex);
    for (int n = 1; n <= kMaxTries; ++n) {
        fs::path path = candidate(n);
        // A name whose part or temporary file exists counts as taken: the
        // save makes both beside the name later, never over another file.
        if (save_files_taken(path)) continue;
        // Recorded in the journal before the name appears: a kill at any
        // point leaves no empty file that the journal does not hold.
        uint64_t record = 0;
        platform::FileIdentity identity;
        const auto made = make_recorded_file(path, record, identity);
        if (made.ok()) {
            const uint64_t ticket = b.next_ticket++;
            b.held.push_back({ticket, path, identity, record});
            ReservedName reserved(path, {});
            reserved.ticket_ = ticket;
            return reserved;
        }
        if (made.error().kind == platform::ErrorKind::Exists) continue;
        return {path, std::error_code(static_cast<int>(made.error().code), std::generic_category())};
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

bool save_files_taken(const fs::path& path) {
    std::error_code ec;
    for (const fs::path& p : {path, part_path(path), rewrite_path(path)}) {
        if (fs::exists(fs::symlink_status(p, ec))) return true;
    }
    return false;
}

fs::path rewrite_path(const fs::path& path) {
    fs::path temp = path;
    temp += ".tmp";
    return temp;
}

std::optional<std::string> write_and_publish(const fs::path& path, const PartWriter& write, const StageFailure& fail) {
    const fs::path part = part_path(path);
    uint64_t part_record = 0, rewrite_record = 0;
    std::optional<std::string> error;
    if (work_gate().stopping()) error = fail("écriture", kSaveStopped);
    if (!error) {
        platform::FileIdentity part_identity;
        if (auto made = make_recorded_file(part, part_record, part_identity); !made.ok()) {
            error = fail("création du fichier", made.error().text());
        }
    }
    if (!error) error = write(part);
    if (!error && work_gate().stopping()) error = fail("écriture", kSaveStopped);
    if (!error) {
        // The index rewrite's temporary file is recorded before it gets its name.
        auto moved = faststart_mp4(part, nullptr, [&](const fs::path& temp, const platform::FileIdentity& identity) {
            rewrite_record = journal_record(temp, identity);
        });
        if (!moved.ok()) error = fail("index", moved.error().text());
    }
    if (!error) {
        if (auto published = publish_file(part, path); !published.ok()) {
            error = fail("finalisation", published.error().text());
        }
    }
    if (error) {
        if (part_record) remove_own_file(part);
        if (is_name_reservation(path)) remove_own_file(path);
    }
    // The files first, their records after: a kill in between leaves records of nothing.
    journal_drop(rewrite_record);
    journal_drop(part_record);
    return error;
}

namespace {

// Whether a journal record's path lies directly in the clips folder: no "."
// or ".." anywhere, and its folder is the clips folder as given or resolved
// (so no link of its own leads elsewhere).
bool directly_in(const fs::path& path, const fs::path& folder, const fs::path& resolved) {
    for (const fs::path& part : path) {
        if (part == "." || part == "..") return false;
    }
    const fs::path parent = path.parent_path();
    return !path.filename().empty() && (parent == folder || (!resolved.empty() && parent == resolved));
}

}  // namespace

std::vector<fs::path> remove_torn_saves(const fs::path& folder) {
    std::vector<fs::path> removed;
    const std::vector<JournalRecord> records = read_save_journal();
    const fs::path given = (folder.lexically_normal() / "").parent_path();
    std::error_code ec;
    const fs::path resolved = fs::canonical(folder, ec);
    auto dir = platform::OpenFolder::open(folder);
    // A record goes only with the sweep of the very folder its file was made
    // in: only there can its files be told and taken back. It stays for a
    // later start while that folder is not the one opened here: another
    // folder, one that cannot be opened (a disk not mounted yet), or a folder
    // made afresh under the same path while the real one is away (the empty
    // mount point of that disk).
    const platform::FileIdentity opened = dir ? dir->identity() : platform::FileIdentity{};
    const auto swept_here = [&](const JournalRecord& r) {
        return dir && directly_in(r.path, given, resolved) && (!r.folder || *r.folder == opened);
    };
    std::vector<JournalRecord> kept, swept;
    for (const JournalRecord& r : records) (swept_here(r) ? swept : kept).push_back(r);
    for (const JournalRecord& r : swept) {
        // A reservation: a clip name of this program, in the clips folder,
        // still the very empty file that was made.
        const std::string name = r.path.filename().string();
        if (!is_own_clip_name(name)) continue;
        const auto reserved = dir->regular_file(name);
        if (!reserved || reserved->identity != r.identity || reserved->size != 0) continue;
        // Its part and temporary files, each only while it is one that the
        // save recorded (the index rewrite renames its temporary file over the part).
        std::vector<platform::FileIdentity> own;
        for (const JournalRecord& s : swept) {
            if (s.path == part_path(r.path) || s.path == rewrite_path(r.path)) own.push_back(s.identity);
        }
        // The part, then the temporary, then the reservation last: a sweep
        // cut short leaves what the next one finds.
        for (const fs::path& sibling : {part_path(r.path), rewrite_path(r.path)}) {
            const std::string sibling_name = sibling.filename().string();
            const auto file = dir->regular_file(sibling_name);
            if (file && std::find(own.begin(), own.end(), file->identity) != own.end() && dir->remove(sibling_name)) {
                removed.push_back(sibling);
            }
        }
        if (dir->remove(name)) removed.push_back(r.path);
    }
    settle_save_journal(std::move(kept));
    return removed;
}

}  // namespace tarvo
