#include "engine/clip_publish.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/wait.h>
#include <unistd.h>

#include "engine/save_journal.h"
#include "platform/file_reserve.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// What may lie in the clips folder at start-up, and what the sweep makes of it.
class TornSavesTest : public test::TempHomeTest {
protected:
    // The journal as a save writes it: "{device} {inode} {path in hex}" per file.
    static void write_journal(const std::vector<std::pair<fs::path, platform::FileIdentity>>& records) {
        std::string text;
        for (const auto& [path, id] : records) {
            text += std::to_string(id.device) + " " + std::to_string(id.inode) + " ";
            for (unsigned char c : path.native()) {
                static const char digits[] = "0123456789abcdef";
                text += digits[c >> 4];
                text += digits[c & 15];
            }
            text += "\n";
        }
        fs::create_directories(save_journal_path().parent_path());
        test::write_file(save_journal_path(), text);
    }
    // A journal record of the file at `path` (a link followed, as a forger would).
    static std::pair<fs::path, platform::FileIdentity> record_of(const fs::path& path) {
        const auto file = platform::regular_file_at(fs::canonical(path));
        EXPECT_TRUE(file.has_value()) << path;
        return {path, file ? file->identity : platform::FileIdentity{}};
    }
};

// Files that look like a save's leftovers but that no journal names: a
// browser downloading a video of a clip's name leaves exactly an empty file
// with its ".part" beside it. None of them is the program's to remove.
TEST_F(TornSavesTest, WithoutAJournalNothingIsRemoved) {
    test::TempDir dir;
    const fs::path f = dir.path();
    const std::vector<std::pair<std::string, std::string>> files = {  // name, content ("/" for a folder)
        {"Skarnel 2025-03-09 21-07-01.mp4", ""},  {"Skarnel 2025-03-09 21-07-01.mp4.part", "half a download"},
        {"Skarnel 2025-03-09 21-07-02.mp4", ""},  {"Skarnel 2025-03-09 21-07-02.mp4.part", ""},
        {"Skarnel 2025-03-09 21-07-03.mp4", ""},  {"Skarnel 2025-03-09 21-07-03.mp4.part", "whole"},
        {"Skarnel 2025-03-09 21-07-03.mp4.tmp", "half"},
        {"Skarnel 2025-03-09 21-07-04 (extrait 2).mp4", ""}, {"Skarnel 2025-03-09 21-07-04 (extrait 2).mp4.part", "x"},
        {"Skarnel 2025-03-09 21-07-05.mp4.part", "download"},
        {"Skarnel 2025-03-09 21-07-06.mp4", ""},
        {"Skarnel 2025-03-09 21-07-07.mp4", "clip"},  {"Skarnel 2025-03-09 21-07-07.mp4.part", "other"},
        {"h.mov", ""},  {"h.mov.part", "half"},
        {"Holiday.mp4", ""},  {"Holiday.mp4.part", "half"},
        {"Skarnel 2025-03-09 21-07-08.mp4", ""},  {"Skarnel 2025-03-09 21-07-08.mp4.part", "/"},
    };
    std::vector<std::string> kept;
    for (const auto& [name, content] : files) {
        if (content == "/") {
            fs::create_directory(f / name);
        } else {
            test::write_file(f / name, content);
        }
        kept.push_back(name);
    }
    std::sort(kept.begin(), kept.end());

    EXPECT_TRUE(remove_torn_saves(f).empty());
    EXPECT_EQ(names_in(f), kept);
    EXPECT_EQ(test::read_file(f / "Skarnel 2025-03-09 21-07-01.mp4.part"), "half a download");
    EXPECT_TRUE(remove_torn_saves(f / "absent").empty());
}

// Journal lines that a save never writes, naming files the program never
// made: outside the clips folder, through "..", through a link, a link
// itself, a name that is not a clip's. The sweep removes none of them, nor
// the ".part" and ".tmp" beside them. Of a reservation it may take, it takes
// only the ".part" that the journal records.
TEST_F(TornSavesTest, AForgedJournalRemovesNothingElsewhere) {
    const fs::path f = home() / "Videos";
    const fs::path elsewhere = home() / "Documents";
    fs::create_directories(f / "sub");
    fs::create_directories(elsewhere);
    const std::string a = "Skarnel 2025-03-09 21-07-05.mp4";
    // An empty file elsewhere with its non-empty siblings.
    test::write_file(elsewhere / a, "");
    test::write_file(elsewhere / (a + ".part"), "the user's work");
    test::write_file(elsewhere / (a + ".tmp"), "the user's notes");
    // The same through a link in the clips folder, and through "..".
    fs::create_directory_symlink(elsewhere, f / "linked");
    const std::string b = "Skarnel 2025-03-09 21-07-06.mp4";
    test::write_file(f / b, "");
    test::write_file(f / (b + ".part"), "half");
    // A link under a clip's name leading to an empty file elsewhere.
    const std::string c = "Skarnel 2025-03-09 21-07-07.mp4";
    test::write_file(elsewhere / "empty", "");
    fs::create_symlink(elsewhere / "empty", f / c);
    // An empty file that is no clip of this program, with its part.
    test::write_file(f / "Holiday.mp4", "");
    test::write_file(f / "Holiday.mp4.part", "half a download");
    // A reservation of this program's form whose ".part" the journal does not record.
    const std::string d = "Skarnel 2025-03-09 21-07-08.mp4";
    test::write_file(f / d, "");
    test::write_file(f / (d + ".part"), "a download of that name");

    write_journal({record_of(elsewhere / a), record_of(elsewhere / (a + ".part")),
                   record_of(elsewhere / (a + ".tmp")), record_of(f / "linked" / a),
                   record_of(f / "linked" / (a + ".part")), record_of(f / "sub" / ".." / b),
                   record_of(f / "sub" / ".." / (b + ".part")), record_of(f / "." / b), record_of(f / c),
                   record_of(f / "Holiday.mp4"), record_of(f / "Holiday.mp4.part"), record_of(f / d)});

    EXPECT_EQ(remove_torn_saves(f), std::vector<fs::path>{f / d});
    EXPECT_EQ(test::read_file(elsewhere / (a + ".part")), "the user's work");
    EXPECT_EQ(test::read_file(elsewhere / (a + ".tmp")), "the user's notes");
    EXPECT_TRUE(fs::exists(elsewhere / a));
    EXPECT_TRUE(fs::exists(f / b));
    EXPECT_EQ(test::read_file(f / (b + ".part")), "half");
    EXPECT_TRUE(fs::is_symlink(f / c));
    EXPECT_TRUE(fs::exists(elsewhere / "empty"));
    EXPECT_EQ(test::read_file(f / "Holiday.mp4.part"), "half a download");
    EXPECT_TRUE(fs::exists(f / "Holiday.mp4"));
    EXPECT_EQ(test::read_file(f / (d + ".part")), "a download of that name");
    // The records of the clips folder went with its sweep; those of other
    // folders wait for a sweep of their own folder, which only a start whose
    // clips folder it is makes.
    std::vector<fs::path> left;
    for (const JournalRecord& r : read_save_journal()) left.push_back(r.path);
    EXPECT_EQ(left, (std::vector<fs::path>{elsewhere / a, elsewhere / (a + ".part"), elsewhere / (a + ".tmp"),
                                           f / "linked" / a, f / "linked" / (a + ".part"), f / "sub" / ".." / b,
                                           f / "sub" / ".." / (b + ".part"), f / "." / b}));
}

// Reserves each name in a child process that then ends at once, as a save
// killed right after it reserved its name; gives the paths reserved.
std::vector<fs::path> reserve_and_die(const std::vector<fs::path>& names) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& name : names) {
            auto* held = new ReservedName(reserve_first_free([&](int n) {
                return n == 1 ? name : fs::path(name.string() + "-" + std::to_string(n));
            }));
            if (held->error) ::_exit(1);
        }
        ::_exit(0);  // no destructor runs: the journal keeps them
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return names;
}

// The journal: the reservations of a killed save go at the next start, and
// only those with the program's own clip names, while each is the very
// empty file that was made.
TEST_F(TornSavesTest, JournaledReservationsOfAKilledSaveGoAndNothingElse) {
    const fs::path f = home() / "Videos";
    fs::create_directories(f);
    const fs::path plain = f / "Skarnel 2025-03-09 21-07-05.mp4";
    const fs::path excerpt = f / "Holiday (extrait).mp4";  // an excerpt of a user's video: not a clip's name
    const fs::path written = f / "Skarnel 2025-03-09 21-07-06.mp4";
    const fs::path replaced = f / "Skarnel 2025-03-09 21-07-07.mp4";
    test::write_file(f / "Holiday.mp4", "the user's video");
    reserve_and_die({plain, excerpt, written, replaced});
    ASSERT_TRUE(fs::exists(save_journal_path()));
    test::write_file(written, "a clip written there since");
    // Another empty file put under the name (made beside it, so it is surely another file).
    test::write_file(f / "other", "");
    fs::rename(f / "other", replaced);

    EXPECT_EQ(remove_torn_saves(f), std::vector<fs::path>{plain});
    EXPECT_TRUE(fs::exists(excerpt));
    EXPECT_EQ(test::read_file(written), "a clip written there since");
    EXPECT_TRUE(fs::exists(replaced));
    EXPECT_EQ(test::read_file(f / "Holiday.mp4"), "the user's video");
    EXPECT_FALSE(fs::exists(save_journal_path()));
    EXPECT_TRUE(remove_torn_saves(f).empty());  // a second start finds nothing more
}

// Saves under way in one program, each begun while the one before writes,
// until the program is killed in the last one's write.
[[noreturn]] void write_and_die(const std::vector<fs::path>& names, std::size_t i = 0) {
    if (i == names.size()) ::_exit(0);
    auto* held = new ReservedName(reserve_first_free([&](int) { return names[i]; }));
    if (held->error) ::_exit(1);
    (void)write_and_publish(
        names[i],
        [&](const fs::path& part) -> std::optional<std::string> {
            test::write_file(part, "half");
            write_and_die(names, i + 1);
        },
        [](const char*, const std::string& detail) { return detail; });
    ::_exit(2);
}

// Saves killed while they write: each reservation goes with its recorded
// part at the next start; a part replaced since by another file stays, and a
// reservation written since stays with its part.
TEST_F(TornSavesTest, AKilledSavesOwnFilesGoAndWhatReplacedThemStays) {
    const fs::path f = home() / "Videos";
    fs::create_directories(f);
    const fs::path torn = f / "Skarnel 2025-03-09 21-07-05.mp4";
    const fs::path swapped = f / "Skarnel 2025-03-09 21-07-06.mp4";
    const fs::path filled = f / "Skarnel 2025-03-09 21-07-07.mp4";
    const pid_t pid = ::fork();
    if (pid == 0) write_and_die({torn, swapped, filled});
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const fs::path& name : {torn, swapped, filled}) {
        EXPECT_TRUE(is_name_reservation(name)) << name;
        EXPECT_EQ(test::read_file(part_path(name)), "half") << name;
    }
    test::write_file(f / "other", "someone else's");
    fs::rename(f / "other", part_path(swapped));
    test::write_file(filled, "written since");

    auto removed = remove_torn_saves(f);
    std::sort(removed.begin(), removed.end());
    std::vector<fs::path> expected = {torn, part_path(torn), swapped};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_EQ(test::read_file(part_path(swapped)), "someone else's");
    EXPECT_EQ(test::read_file(filled), "written since");
    EXPECT_EQ(test::read_file(part_path(filled)), "half");
    EXPECT_FALSE(fs::exists(save_journal_path()));
}

// In a running program: a settled reservation leaves no journal, its empty
// file goes, and a finished file put in its place stays.
TEST_F(TornSavesTest, ASettledReservationLeavesNoTrace) {
    const fs::path f = home() / "Videos";
    fs::create_directories(f);
    const fs::path name = f / "Skarnel 2025-03-09 21-07-05.mp4";
    {
        ReservedName failed = reserve_first_free([&](int) { return name; });
        ASSERT_FALSE(failed.error);
        EXPECT_TRUE(fs::exists(name));
        EXPECT_NE(test::read_file(save_journal_path()).find(" "), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(name));
    EXPECT_FALSE(fs::exists(save_journal_path()));

    ReservedName published = reserve_first_free([&](int) { return name; });
    ASSERT_FALSE(published.error);
    test::write_file(part_path(name), "clip");
    fs::rename(part_path(name), name);
    published.settle();
    EXPECT_EQ(test::read_file(name), "clip");
    EXPECT_FALSE(fs::exists(save_journal_path()));
}

// A clips folder on a disk that is not mounted at some starts: its records
// wait in the journal for a start that finds the folder, whichever folder
// the starts in between sweep, and the saves of those runs keep them there.
TEST_F(TornSavesTest, RecordsOfAFolderThatIsAwayWaitForItsReturn) {
    const fs::path mount = home() / "Disk";
    const fs::path disk = mount / "Videos";
    const fs::path fallback = home() / "Tarvo Studio";
    fs::create_directories(disk);
    fs::create_directories(fallback);
    const fs::path on_disk = disk / "Skarnel 2025-03-09 21-07-05.mp4";
    const fs::path in_fallback = fallback / "Skarnel 2025-03-09 21-07-06.mp4";
    reserve_and_die({on_disk, in_fallback});
    fs::rename(mount, home() / "Disk-away");  // unmounted
    const auto journaled = [] {
        std::vector<fs::path> paths;
        for (const JournalRecord& r : read_save_journal()) paths.push_back(r.path);
        return paths;
    };

    // A start that falls back to another folder sweeps that one only.
    EXPECT_EQ(remove_torn_saves(fallback), std::vector<fs::path>{in_fallback});
    EXPECT_EQ(journaled(), std::vector<fs::path>{on_disk});
    // A start that cannot open its clips folder keeps its records.
    EXPECT_TRUE(remove_torn_saves(disk).empty());
    EXPECT_EQ(journaled(), std::vector<fs::path>{on_disk});
    {
        ReservedName held = reserve_first_free([&](int) { return fallback / "Skarnel 2025-03-09 21-08-00.mp4"; });
        ASSERT_FALSE(held.error);
        EXPECT_EQ(journaled(), (std::vector<fs::path>{on_disk, held.path}));
    }
    EXPECT_EQ(journaled(), std::vector<fs::path>{on_disk}) << "a settled save leaves the waiting record";

    fs::rename(home() / "Disk-away", mount);
    EXPECT_EQ(remove_torn_saves(disk), std::vector<fs::path>{on_disk});
    EXPECT_FALSE(fs::exists(on_disk));
    EXPECT_FALSE(fs::exists(save_journal_path()));
}

// The clips folder is away when the program starts (renamed, or the empty
// mount point of a disk not mounted yet) and the start makes it again: the
// sweep of that new folder keeps the records of a save killed in the real
// one, and the saves of that run carry them, until a start finds the real
// folder back and takes the killed save's files back.
TEST_F(TornSavesTest, AFolderMadeAfreshInPlaceOfTheRealOneKeepsItsRecords) {
    const fs::path f = home() / "Videos" / "Tarvo Studio";
    fs::create_directories(f);
    const fs::path torn = f / "Skarnel 2025-03-09 21-07-05.mp4";
    const pid_t pid = ::fork();
    if (pid == 0) write_and_die({torn});
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(is_name_reservation(torn));
    ASSERT_EQ(test::read_file(part_path(torn)), "half");
    const auto journaled = [] {
        std::vector<fs::path> paths;
        for (const JournalRecord& r : read_save_journal()) paths.push_back(r.path);
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    const std::vector<fs::path> records = {torn, part_path(torn)};
    ASSERT_EQ(journaled(), records);

    fs::rename(f, home() / "Videos" / "away");
    fs::create_directories(f);  // as the start makes a missing clips folder
    EXPECT_TRUE(remove_torn_saves(f).empty());
    EXPECT_EQ(journaled(), records) << "the sweep of another folder of that path settled the records";
    {
        ReservedName held = reserve_first_free([&](int) { return torn; });
        ASSERT_FALSE(held.error);
    }
    EXPECT_EQ(journaled(), records) << "a save of that run dropped the waiting records";

    fs::remove(f);
    fs::rename(home() / "Videos" / "away", f);
    auto removed = remove_torn_saves(f);
    std::sort(removed.begin(), removed.end());
    std::vector<fs::path> expected = {torn, part_path(torn)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_FALSE(fs::exists(torn));
    EXPECT_FALSE(fs::exists(part_path(torn)));
    EXPECT_FALSE(fs::exists(save_journal_path()));
}

// Journals written before the folder was recorded still read: their records
// are swept with the folder of their path.
TEST_F(TornSavesTest, RecordsOfAnEarlierVersionAreSweptByTheirPath) {
    const fs::path f = home() / "Videos";
    fs::create_directories(f);
    const fs::path torn = f / "Skarnel 2025-03-09 21-07-05.mp4";
    test::write_file(torn, "");
    write_journal({record_of(torn)});
    ASSERT_EQ(read_save_journal().size(), 1u);
    EXPECT_FALSE(read_save_journal()[0].folder.has_value());
    EXPECT_EQ(remove_torn_saves(f), std::vector<fs::path>{torn});
    EXPECT_FALSE(fs::exists(save_journal_path()));
}

}  // namespace
}  // namespace tarvo
