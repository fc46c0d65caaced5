// "clip-saves.journal" in the data folder: the files that the saves under way
// made in the clips folder (the empty reservation of a name, the part file
// the media is written to, the index rewrite's temporary file), each with
// the identity it had when it was made. A file is recorded before its name
// appears, and its record goes only once the file is gone or finished, so a
// save killed at any point leaves every file it made in the journal, and the
// next start can tell them from any other file of the same name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/file_reserve.h"

namespace tarvo {

std::filesystem::path save_journal_path();

struct JournalRecord {
    std::filesystem::path path;
    platform::FileIdentity identity;
    // The folder the file was made in, so that a folder made afresh under
    // the same path is told from it; none in the lines of earlier versions.
    std::optional<platform::FileIdentity> folder;
};

// Adds the record (with the identity of the folder `path` lies in now) and
// rewrites the journal; its number for journal_drop.
uint64_t journal_record(const std::filesystem::path& path, const platform::FileIdentity& identity);

// Drops the record of that number (0: none) and rewrites the journal; the
// file goes with its last record. A journal that cannot be written only
// loses the next start's sweep.
void journal_drop(uint64_t number);

// The records of the journal on disk; a line that does not read whole is skipped.
std::vector<JournalRecord> read_save_journal();

// The start-up sweep's outcome, once no save of ours runs: the journal keeps
// only `kept` (records of a folder that was not swept), which this run's
// saves carry along in every rewrite; without any, the file goes.
void settle_save_journal(std::vector<JournalRecord> kept);

}  // namespace tarvo
