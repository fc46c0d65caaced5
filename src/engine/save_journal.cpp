/*
 * Keeps a file listing the clip saves under way, so that a later run can find the files an
 * interrupted save left behind. journal_record adds a numbered record in memory and rewrites the
 * whole file; journal_drop removes a record and rewrites the file. The records carried from
 * earlier runs are set by settle_save_journal and are written ahead of the current ones. When
 * nothing remains, the file is deleted.
 */
#include "engine/save_journal.h"

#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

#include "core/paths.h"
#include "platform/file_replace.h"
#include "platform/open_folder.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

struct Journal {
    std::mutex mutex;
    std::vector<JournalRecord> carried;         // left by earlier runs for a later sweep
    std::map<uint64_t, JournalRecord> records;  // in the order they were made
    // Numbering starts at 1, so journal_drop can treat 0 as no record.
    uint64_t next = 1;
};

Journal& journal() {
    static Journal* j = new Journal;  // outlives the threads that may still save at exit
    return *j;
}

// One line per record, "{device} {inode} {path} {folder device} {folder
// inode}" with the path's bytes in hexadecimal (a name may hold any byte).
void append_line(std::string& text, const JournalRecord& r) {
    // Each path byte becomes two lowercase hex digits, so spaces or newlines in a name cannot
    // break the space-separated line; byte 200 becomes "c8".
    static const char digits[] = "0123456789abcdef";
    text += std::to_string(r.identity.device) + " " + std::to_string(r.identity.inode) + " ";
    for (unsigned char c : r.path.native()) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    // The folder fields are written only when the folder could be opened, which gives 3 or 5
    // fields.
    if (r.folder) text += " " + std::to_string(r.folder->device) + " " + std::to_string(r.folder->inode);
    text.push_back('\n');
}

// The journal's lock held.
void write_journal(const Journal& j) {
    const fs::path path = save_journal_path();
    // With no records left, the file is removed and any error is ignored.
    if (j.carried.empty() && j.records.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        return;
    }
    std::string text;
    for (const JournalRecord& r : j.carried) append_line(text, r);
    for (const auto& [number, r] : j.records) append_line(text, r);
    fs::path temp = path;
    // The text goes through a ".tmp" sibling handed to replace_file, and the result is ignored.
    temp += ".tmp";
    (void)platform::replace_file(path, temp, text);
}

bool number_of(const std::string& text, uint64_t& value) {
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // The whole field must be digits: "12x" stops short of the end and fails.
    return error == std::errc() && at == end;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Only lowercase is accepted, matching what append_line writes.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

fs::path save_journal_path() { return data_dir() / "clip-saves.journal"; }

uint64_t journal_record(const fs::path& path, const platform::FileIdentity& identity) {
    std::optional<platform::FileIdentity> folder;
    // The folder is opened before the lock is taken, so other saves are not held up while it
    // opens.
    if (const auto dir = platform::OpenFolder::open(path.parent_path())) folder = dir->identity();
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    const uint64_t number = j.next++;
    j.records.emplace(number, JournalRecord{path, identity, folder});
    write_journal(j);
    return number;
}

void journal_drop(uint64_t number) {
    if (number == 0) return;
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    // The file is rewritten only when a record was actually removed.
    if (j.records.erase(number) > 0) write_journal(j);
}

std::vector<JournalRecord> read_save_journal() {
    std::vector<JournalRecord> out;
    // A missing file reads no lines and gives an empty list.
    std::ifstream in(save_journal_path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        // Lines of earlier versions have no folder.
        if (fields.size() != 3 && fields.size() != 5) continue;
        uint64_t numbers[4] = {};
        bool ok = number_of(fields[0], numbers[0]) && number_of(fields[1], numbers[1]);
        // Fields 3 and 4, when present, go to numbers[2] and numbers[3] as the folder's device and
        // inode.
        for (std::size_t i = 3; ok && i < fields.size(); ++i) ok = number_of(fields[i], numbers[i - 1]);
        const std::string& hex = fields[2];
        // A malformed line is skipped without notice, as are a bad number and an odd hex length.
        if (!ok || hex.size() % 2 != 0) continue;
        std::string path;
        for (std::size_t i = 0; ok && i < hex.size(); i += 2) {
            const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
            ok = hi >= 0 && lo >= 0;
            path.push_back(static_cast<char>(hi * 16 + lo));
        }
        if (!ok) continue;
        JournalRecord record{fs::path(path), {numbers[0], numbers[1]}, std::nullopt};
        if (fields.size() == 5) record.folder = platform::FileIdentity{numbers[2], numbers[3]};
        out.push_back(std::move(record));
    }
    return out;
}

void settle_save_journal(std::vector<JournalRecord> kept) {
    Journal& j = journal();
    std::lock_guard lock(j.mutex);
    // This replaces only the carried records; the records of this run stay in place.
    j.carried = std::move(kept);
    write_journal(j);
}

}  // namespace tarvo
