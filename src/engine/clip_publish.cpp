#include "engine/clip_publish.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "bus/work_gate.h"
#include "core/paths.h"

#include "engine/clip_naming.h"
#include "engine/faststart.h"
#include "platform/file_bytes.h"
#include "platform/file_publish.h"
#include "platform/file_replace.h"
#include "platform/file_reserve.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// The reservations held now, under one lock: each one's journal record.
struct Held {
    uint64_t ticket;
    fs::path path;
    platform::FileIdentity identity;
    bool journaled;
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

// The journal's text: one line per reservation, "{device} {inode} {path}"
// with the path's bytes in hexadecimal (a name may hold any byte).
std::string journal_text(const std::vector<Held>& held) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const Held& h : held) {
        if (!h.journaled) continue;
        text += std::to_string(h.identity.device) + " " + std::to_string(h.identity.inode) + " ";
        for (unsigned char c : h.path.native()) {
            text.push_back(digits[c >> 4]);
            text.push_back(digits[c & 15]);
        }
        text.push_back('\n');
    }
    return text;
}

// Writes the journal of the reservations held (the book's lock held): the
// file goes when none is left. A journal that cannot be written only loses
// the next start's sweep of a killed save.
void write_journal(const std::vector<Held>& held) {
    const std::string text = journal_text(held);
    const fs::path journal = save_journal_path();
    std::error_code ec;
    if (text.empty()) {
        fs::remove(journal, ec);
        return;
    }
    fs::path temp = journal;
    temp += ".tmp";
    (void)platform::replace_file(journal, temp, text);
}

struct JournalRecord {
    fs::path path;
    platform::FileIdentity identity;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The records of the journal; a line that does not read whole is skipped.
std::vector<JournalRecord> read_journal() {
    std::vector<JournalRecord> out;
    std::ifstream in(save_journal_path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        uint64_t device = 0, inode = 0;
        std::string hex;
        if (!(fields >> device >> inode >> hex) || hex.size() % 2 != 0 || hex.empty()) continue;
        std::string path;
        bool ok = true;
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
            if (hi < 0 || lo < 0) {
                ok = false;
                break;
            }
            path.push_back(static_cast<char>(hi * 16 + lo));
        }
        if (ok) out.push_back({fs::path(path), {device, inode}});
    }
    return out;
}

bool same_empty_file(const fs::path& path, const platform::FileIdentity& identity) {
    const auto now = platform::regular_file_at(path);
    return now && now->identity == identity && now->size == 0;
}

}  // namespace

fs::path save_journal_path() { return data_dir() / "clip-saves.journal"; }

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
    const bool journaled = it->journaled;
    b.held.erase(it);
    if (journaled) write_journal(b.held);
}

ReservedName reserve_first_free(const std::function<fs::path(int)>& candidate) {
    constexpr int kMaxTries = 10'000;
    SaveBook& b = book();
    std::lock_guard lock(b.mutex);
    const uint64_t ticket = b.next_ticket++;
    // The file is made without a name, recorded, and only then named: a kill
    // at any point leaves no empty file that the journal does not hold.
    auto unnamed = platform::UnnamedFile::create(candidate(1).parent_path());
    for (int n = 1; n <= kMaxTries; ++n) {
        fs::path path = candidate(n);
        if (unnamed) {
            b.held.push_back({ticket, path, (*unnamed)->identity(), true});
            write_journal(b.held);
            const auto named = (*unnamed)->name_as(path);
            if (named.ok()) {
                ReservedName reserved(path, {});
                reserved.ticket_ = ticket;
                return reserved;
            }
            b.held.pop_back();
            write_journal(b.held);
            if (named.error().kind == platform::ErrorKind::Exists) continue;
            return {path, std::error_code(static_cast<int>(named.error().code), std::generic_category())};
        }
        // A file system that makes no file without a name: created, then recorded.
        errno = 0;
        // "x": fails when the name exists (O_EXCL), so no file is ever overwritten.
        if (std::FILE* f = std::fopen(path.c_str(), "wbx")) {
            std::fclose(f);
            const auto made = platform::regular_file_at(path);
            b.held.push_back({ticket, path, made ? made->identity : platform::FileIdentity{}, made.has_value()});
            if (made) write_journal(b.held);
            ReservedName reserved(path, {});
            reserved.ticket_ = ticket;
            return reserved;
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
    std::optional<std::string> error;
    if (work_gate().stopping()) error = fail("écriture", kSaveStopped);
    if (!error) error = write(part);
    if (!error && work_gate().stopping()) error = fail("écriture", kSaveStopped);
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
    std::vector<fs::path> removed;
    auto remove = [&](const fs::path& path) {
        std::error_code st_ec, rm_ec;
        if (fs::is_regular_file(fs::symlink_status(path, st_ec)) && fs::remove(path, rm_ec)) removed.push_back(path);
    };
    // The part, then the index rewrite's temporary, then the reservation
    // last: a sweep cut short leaves what the next one finds.
    auto remove_save = [&](const fs::path& name) {
        const fs::path part = part_path(name);
        fs::path rewrite = name;
        rewrite += ".tmp";
        remove(part);
        remove(rewrite);
        remove(name);
    };

    for (const JournalRecord& r : read_journal()) {
        if (same_empty_file(r.path, r.identity)) remove_save(r.path);
    }
    std::error_code ec;
    fs::remove(save_journal_path(), ec);

    std::vector<fs::path> parts;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".part") parts.push_back(it->path());
    }
    for (const fs::path& part : parts) {
        fs::path name = part;
        name.replace_extension();
        if (!is_own_clip_name(name.filename().string()) || !is_name_reservation(name)) continue;
        if (!fs::is_regular_file(fs::symlink_status(part, ec))) continue;
        remove_save(name);
    }
    return removed;
}

}  // namespace tarvo
