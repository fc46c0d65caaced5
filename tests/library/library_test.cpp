/*
 * Drives the library store through its public calls against a temporary home. record_clip adds or
 * refreshes the entry for a clip path, update_entry applies a change to one entry, and find_entry
 * and engine_clips_held read entries. Writes rewrite library.json in the data folder by way of
 * library.tmp. The fixture makes real clip files because a write drops entries whose file is gone.
 * The tests cover path matching, which fields a record overwrites, the engine mark, unreadable or
 * unsavable files, and concurrent updates.
 */
#include "library/library.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "library/library_json.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class LibraryTest : public test::TempHomeTest {
protected:
    // A clip file that exists, so that updates keep its entry.
    std::string clip(const std::string& name) {
        fs::path p = home() / "Videos" / name;
        // Only the file's existence matters, not its content.
        write_file(p, "mp4");
        return p.string();
    }
    // A missing or unreadable file reads as an empty list here.
    std::vector<Entry> stored() { return parse_library(read_file(library_file())).value_or(std::vector<Entry>{}); }
    fs::path library_file() const { return data() / "library.json"; }
    // Lists the copies of unreadable library files, which are set aside in the data folder under
    // names starting 'library.bad-'.
    std::vector<fs::path> kept_aside() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(data()))
            if (e.path().filename().string().starts_with("library.bad-")) out.push_back(e.path());
        return out;
    }
};

TEST_F(LibraryTest, WithoutFileFindsBlankEntryAndFirstRecordCreatesOneEntry) {
    const std::string a = clip("Skarnel 2024-05-01 21-14-03.mp4");
    // With no library file, find_entry answers blank_entry for the path instead of failing.
    EXPECT_EQ(find_entry(a), blank_entry(a));
    ASSERT_TRUE(record_clip(a, "hotkey", "", "Skarnel").ok());
    EXPECT_EQ(read_file(library_file()), "[\n  {\n    \"path\": \"" + a +
                                             "\",\n    \"title\": \"\",\n    \"trigger\": \"hotkey\",\n    \"clip_id\": 0,\n"
                                             "    \"url\": \"\",\n    \"game\": \"Skarnel\",\n"
                                             "    \"engine_clip\": false\n  }\n]");
    // A successful save leaves no library.tmp behind.
    EXPECT_FALSE(fs::exists(data() / "library.tmp"));
}

TEST_F(LibraryTest, RecordKeepsSiteFieldsAndPlaceAndAppendsNewPaths) {
    const std::string a = clip("a.mp4"), b = clip("b.mp4"), c = clip("c.mp4");
    ASSERT_TRUE(record_clip(a, "hotkey", "", "G").ok());
    ASSERT_TRUE(record_clip(b, "kill", "Clip auto · 1 kill", "G").ok());
    ASSERT_TRUE(update_entry(a, [](Entry& e) {
                    e.clip_id = 77;
                    e.url = "https://o/c/77";
                    e.title = "Du site";
                }).ok());
    // The same clip named another way is the same entry.
    const std::string a_other = (home() / "Videos" / "." / "a.mp4").string() + "/";
    ASSERT_TRUE(record_clip(a_other, "kill", "Nouveau", "H").ok());
    ASSERT_TRUE(record_clip(c, "hotkey", "", "").ok());

    // A later record overwrites title, trigger and game but keeps clip_id and url. The entry also
    // stays in first place, while new paths are appended.
    std::vector<Entry> want{{a, "Nouveau", "kill", 77, "https://o/c/77", "H"},
                            {b, "Clip auto · 1 kill", "kill", 0, "", "G"},
                            {c, "", "hotkey", 0, "", ""}};
    EXPECT_EQ(stored(), want);
    EXPECT_EQ(find_entry(a_other), want[0]);
    // A path differing only in letter case matches no entry and gets a blank one.
    EXPECT_EQ(find_entry(home().string() + "/Videos/A.mp4"), blank_entry(home().string() + "/Videos/A.mp4"));
}

// Retention deletes only what the library holds as the engine's clips: the
// mark goes with whoever recorded the clip last, stays through the other
// changes, and an entry written before the mark existed has none.
TEST_F(LibraryTest, TheEngineMarkFollowsWhoRecordedTheClip) {
    const std::string engine = clip("Skarnel 2024-05-01 21-14-03.mp4"), obs = clip("Skarnel 2024-05-01 21-14-04.mp4"),
                      older = clip("Skarnel 2024-05-01 21-14-05.mp4"), unknown = clip("Skarnel 2024-05-01 21-14-06.mp4");
    // Written by hand with no engine_clip key, so this entry must read as not the engine's.
    write_file(library_file(), "[{\"path\": \"" + older + "\", \"trigger\": \"hotkey\", \"game\": \"Skarnel\"}]");
    ASSERT_TRUE(record_clip(engine, "hotkey", "", "Skarnel", true).ok());
    ASSERT_TRUE(record_clip(obs, "hotkey", "", "Skarnel", false).ok());
    ASSERT_TRUE(update_entry(engine, [](Entry& e) {
                    e.clip_id = 8;
                    e.url = "https://o/c/8";
                }).ok());
    EXPECT_TRUE(find_entry(engine).engine_clip) << "an upload keeps the mark";
    // One flag per path in order; a path with a file but no entry gives false as well.
    EXPECT_EQ(engine_clips_held({engine, obs, older, unknown}), (std::vector<bool>{true, false, false, false}));
    EXPECT_NE(read_file(library_file()).find("\"engine_clip\": true"), std::string::npos);

    // OBS announcing a file under the path of an engine's clip takes the mark away.
    ASSERT_TRUE(record_clip(engine, "hotkey", "", "Skarnel", false).ok());
    EXPECT_EQ(engine_clips_held({engine}), std::vector<bool>{false});
}

TEST_F(LibraryTest, UpdatePurgesEntriesOfDeletedFilesButSavesItsOwnPath) {
    const std::string a = clip("a.mp4"), b = clip("b.mp4");
    ASSERT_TRUE(record_clip(a, "hotkey", "", "").ok());
    ASSERT_TRUE(update_entry(a, [](Entry& e) {
                    e.clip_id = 5;
                    e.url = "https://o/c/5";
                }).ok());
    fs::remove(a);
    // find_entry still sees the gone clip until the next update.
    EXPECT_EQ(find_entry(a).clip_id, 5);

    ASSERT_TRUE(record_clip(b, "kill", "", "").ok());
    // This write drops a, whose file was removed, leaving only b.
    EXPECT_EQ(stored(), (std::vector<Entry>{{b, "", "kill", 0, "", ""}}));

    const std::string gone = (home() / "Videos" / "gone.mp4").string();
    // The path being recorded is kept even though its file does not exist; it is dropped at the
    // next write made for another path.
    ASSERT_TRUE(record_clip(gone, "hotkey", "", "").ok());
    EXPECT_EQ(stored().back().path, gone);
    ASSERT_TRUE(record_clip(b, "kill", "", "").ok());
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(LibraryTest, UnknownKeysAndShortObjectsAreWrittenBackWithTheSixKeys) {
    const std::string a = clip("a.mp4"), b = clip("b.mp4");
    // The hand-written file is readable despite the unknown key and missing fields. It is
    // rewritten without 'note', with defaults filled in and clip_id 9 kept, and nothing is set
    // aside.
    write_file(library_file(), "[{\"note\": 1, \"path\": \"" + a + "\", \"clip_id\": 9}]");
    ASSERT_TRUE(record_clip(b, "hotkey", "", "").ok());
    const std::string text = read_file(library_file());
    EXPECT_EQ(text.find("note"), std::string::npos);
    EXPECT_EQ(stored(), (std::vector<Entry>{{a, "", "", 9, "", ""}, {b, "", "hotkey", 0, "", ""}}));
    EXPECT_TRUE(kept_aside().empty());
}

TEST_F(LibraryTest, UnreadableFileIsKeptAsideBeforeItIsReplaced) {
    const std::string a = clip("a.mp4");
    // The null clip_id makes the whole file unreadable, so the url it holds is lost too.
    const std::string bad = "[{\"path\": \"" + a + "\", \"clip_id\": null, \"url\": \"https://o/c/1\"}]";
    write_file(library_file(), bad);
    EXPECT_EQ(find_entry(a), blank_entry(a));  // reads as empty

    SaveResult r = record_clip(a, "hotkey", "", "");
    ASSERT_TRUE(r.ok()) << r.error;
    // Before replacing it, the save keeps the bad text byte for byte under a 'library.bad-' name,
    // returns that path in kept_aside, and logs it.
    auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(r.kept_aside, aside[0].string());
    EXPECT_EQ(read_file(aside[0]), bad);
    EXPECT_EQ(stored(), (std::vector<Entry>{{a, "", "hotkey", 0, "", ""}}));
    const std::string log = read_file(data() / "tarvostudio.log");
    EXPECT_NE(log.find("Bibliothèque illisible : copie gardée dans " + aside[0].string()), std::string::npos) << log;

    // A readable file is replaced without a copy; another unreadable one gets its own name.
    r = record_clip(a, "kill", "", "");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.kept_aside, "");
    EXPECT_EQ(kept_aside().size(), 1u);
    // A text starting with a byte order mark is also refused; its copy gets a second name instead
    // of overwriting the first.
    write_file(library_file(), "\xEF\xBB\xBF[]");
    ASSERT_TRUE(record_clip(a, "kill", "", "").ok());
    ASSERT_EQ(kept_aside().size(), 2u);
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(LibraryTest, FailedSaveIsReportedAndLeavesTheFileAsItWas) {
    const std::string a = clip("a.mp4"), b = clip("b.mp4");
    ASSERT_TRUE(record_clip(a, "hotkey", "", "").ok());
    const std::string before = read_file(library_file());

    // A folder at library.tmp stops the temporary file from being created, so the save fails and
    // library.json keeps its earlier text.
    fs::create_directories(data() / "library.tmp");  // the temporary file cannot be created
    SaveResult r = record_clip(b, "hotkey", "", "");
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.error.starts_with("Enregistrement de la bibliothèque impossible : ")) << r.error;
    EXPECT_NE(r.error.find("(os error 21)"), std::string::npos) << r.error;
    EXPECT_EQ(read_file(library_file()), before);
    fs::remove(data() / "library.tmp");

    // A path that is not UTF-8 fails the whole save.
    r = record_clip(home().string() + "/Videos/\xFF.mp4", "hotkey", "", "");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(read_file(library_file()), before);
}

TEST_F(LibraryTest, ConcurrentUpdatesLoseNoEntry) {
    constexpr int kThreads = 8, kRounds = 5;
    std::vector<std::string> paths;
    for (int i = 0; i < kThreads; ++i) paths.push_back(clip("c" + std::to_string(i) + ".mp4"));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // If two updates read the same old file and each wrote back only its own change, one entry
    // would vanish. All eight entries must survive, each at clip_id 5, the last round's r + 1.
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int r = 0; r < kRounds; ++r) {
                if (!update_entry(paths[i], [&](Entry& e) { e.clip_id = r + 1; }).ok()) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<Entry> entries = stored();
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kThreads));
    for (const std::string& p : paths) EXPECT_EQ(find_entry(p).clip_id, kRounds) << p;
}

}  // namespace
}  // namespace tarvo
