/*
 * Tests `list_clips_in` under a temporary home. The result joins the `.mp4` files of Videos/Tarvo
 * Studio with the library's entries and gives one JSON object per clip. The fixture writes files
 * with chosen change times, saves the library while holding its lock, lists with an optional set
 * of uploading paths, and reduces the result to paths. The cases cover filtering, fields taken
 * from entries or from the file name, duplicates found by path equality, and sorting newest first.
 */
#include "library/clip_list.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "library/library.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ClipListTest : public test::TempHomeTest {
protected:
    fs::path folder() const { return home() / "Videos" / "Tarvo Studio"; }

    // A file of `size` bytes last changed at `unix_ms` milliseconds since 1970.
    std::string file(const fs::path& p, int64_t unix_ms, std::size_t size = 3) {
        // The file is written before its time is set; writing afterwards would reset the change
        // time to now.
        test::write_file(p, std::string(size, 'x'));
        set_time(p, unix_ms);
        return p.string();
    }
    static void set_time(const fs::path& p, int64_t unix_ms) {
        // Milliseconds since 1970 become a `sys_time`, which is converted to the file clock. For
        // example, -1500 gives a time 1.5 s before 1970.
        auto sys = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(unix_ms));
        fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
    }
    void library(const std::vector<Entry>& entries) {
        // `save_library` is called while `library_lock` is held, the same lock the library's other
        // uses take.
        std::lock_guard guard(library_lock());
        ASSERT_TRUE(save_library(entries).ok());
    }
    std::vector<json> list(const PathSet& uploading = {}) { return list_clips_in(folder(), uploading); }
    static std::vector<std::string> paths(const std::vector<json>& clips) {
        std::vector<std::string> out;
        // Each clip is expected to carry a string "path"; `get` throws otherwise and fails the
        // test.
        for (const json& c : clips) out.push_back(c["path"].get<std::string>());
        return out;
    }
};

TEST_F(ClipListTest, EmptyFolderAndNoLibraryGiveNothing) {
    EXPECT_TRUE(list().empty());
    fs::create_directories(folder());
    // The folder is checked twice, first missing and then created but empty.
    EXPECT_TRUE(list().empty());
}

// "B.MP4" shows the extension is matched in any case. The `.mov` file, `.part` file, bare ".mp4",
// folder and empty `e.mp4` are all skipped. `big` (2,000,000 ms) comes before `small` (1,000,000
// ms) because the newest comes first.
TEST_F(ClipListTest, ListsOnlyRegularMp4FilesOfTheFolder) {
    const std::string big = file(folder() / "B.MP4", 2'000'000);
    const std::string small = file(folder() / "a.mp4", 1'000'000);
    file(folder() / "c.mov", 3'000'000);
    file(folder() / "d.mp4.part", 3'000'000);
    file(folder() / ".mp4", 3'000'000);
    fs::create_directories(folder() / "old.mp4");
    // The name a save holds while it writes, or that a killed save left: never a clip.
    file(folder() / "e.mp4", 4'000'000, 0);
    // An empty file outside the folder is left out as well, even though the library names it.
    const std::string elsewhere = file(home() / "ailleurs.mp4", 5'000'000, 0);
    Entry entry = blank_entry(elsewhere);
    library({entry});
    EXPECT_EQ(paths(list()), (std::vector<std::string>{big, small}));
}

TEST_F(ClipListTest, ClipWithoutEntryTakesItsNameAndGameFromTheFile) {
    // The change time 1,714,590,843,900 ms becomes "at" 1714590843 in whole seconds. The game is
    // the part before the date and time in the stem.
    const std::string p = file(folder() / "Skarnel 2024-05-01 21-14-03.mp4", 1'714'590'843'900, 1234);
    std::vector<json> clips = list();
    ASSERT_EQ(clips.size(), 1u);
    // Without a library entry, "title" and "name" both come from the stem, "clip_id" is 0,
    // "trigger" and "url" are empty, and "uploading" is false.
    const json expected = {{"at", 1714590843},
                           {"clip_id", 0},
                           {"game", "Skarnel"},
                           {"name", "Skarnel 2024-05-01 21-14-03"},
                           {"path", p},
                           {"size", 1234},
                           {"title", "Skarnel 2024-05-01 21-14-03"},
                           {"trigger", ""},
                           {"uploading", false},
                           {"url", ""}};
    EXPECT_EQ(clips[0], expected);
    // The keys come out in byte order for the page.
    EXPECT_EQ(clips[0].dump().substr(0, 20), R"({"at":1714590843,"cl)");
}

TEST_F(ClipListTest, EntriesGiveTitleTriggerSiteFieldsAndUploadState) {
    const std::string a = file(folder() / "a.mp4", 5'000);
    const std::string b = file(folder() / "b.mp4", 4'000);
    // The fields are path, title, trigger, clip id, url and game. The path is spelled with "//"
    // and still matches `a.mp4` by path equality.
    library({{folder().string() + "//a.mp4", "Mon titre", "kill", 12, "https://o/c/12", "Skarnel"}});
    PathSet uploading;
    uploading.add(a);
    // Spelled with "/./", this still marks `b.mp4` as uploading.
    uploading.add(folder().string() + "/./b.mp4");
    std::vector<json> clips = list(uploading);
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0]["path"], a);
    EXPECT_EQ(clips[0]["title"], "Mon titre");
    EXPECT_EQ(clips[0]["trigger"], "kill");
    EXPECT_EQ(clips[0]["clip_id"], 12);
    EXPECT_EQ(clips[0]["url"], "https://o/c/12");
    EXPECT_EQ(clips[0]["game"], "Skarnel");
    EXPECT_EQ(clips[0]["uploading"], true);
    // With no entry, the title falls back to the stem "b".
    EXPECT_EQ(clips[1]["title"], "b");
    EXPECT_EQ(clips[1]["uploading"], true);  // with no entry too
}

// Clips are sorted by whole seconds, newest first, and ties keep their order. n (20 s) comes
// first. f, y (10.1 s → 10) and x (10.999 s → 10) all share second 10, and they keep folder files
// first, then library order, so y comes before x. The missing file, the folder named like a clip,
// "f.mp4/" and "./y.mp4" add nothing: the first two do not exist as files and the others match
// clips already listed.
TEST_F(ClipListTest, JoinsLibraryClipsElsewhereOnceAndSortsNewestFirstStably) {
    const fs::path other = home() / "Ailleurs";
    const std::string in_folder = file(folder() / "f.mp4", 10'000);
    const std::string newest = file(folder() / "n.mp4", 20'500);
    const std::string far1 = file(other / "x.mp4", 10'999);  // same second as f.mp4
    const std::string far2 = file(other / "y.mp4", 10'100);
    const std::string far_dir = (other / "dossier.mp4").string();
    fs::create_directories(far_dir);
    library({blank_entry((other / "y.mp4").string()),
             blank_entry((other / "gone.mp4").string()),
             blank_entry(far_dir),
             blank_entry(folder().string() + "/f.mp4/"),  // the folder's own file named another way
             blank_entry(far1),
             blank_entry((other / "." / "y.mp4").string())});
    // The expected order is worked through in the test's comment above.
    EXPECT_EQ(paths(list()), (std::vector<std::string>{newest, in_folder, far2, far1}));
}

// The clip folder is never created here, yet library clips are still listed. A file dated before
// 1970 is left out.
TEST_F(ClipListTest, UnlistableFolderStillGivesLibraryClipsAndOldFilesAreLeftOut) {
    const std::string far = file(home() / "Ailleurs" / "x.mp4", 1'000);
    const std::string old = file(home() / "Ailleurs" / "old.mp4", 1'000);
    set_time(old, -1'500);  // before 1970
    library({blank_entry(far), blank_entry(old)});
    EXPECT_EQ(paths(list()), (std::vector<std::string>{far}));
}

TEST_F(ClipListTest, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
    // The file name holds a byte that is not valid UTF-8. Both the name and the path show it as
    // U+FFFD.
    file(folder() / "\xFF clip.mp4", 1'000);
    std::vector<json> clips = list();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0]["name"], "\xEF\xBF\xBD clip");
    EXPECT_EQ(clips[0]["path"], folder().string() + "/\xEF\xBF\xBD clip.mp4");
    // nlohmann's `dump` throws on invalid UTF-8, so the whole list must serialise without
    // throwing.
    EXPECT_NO_THROW(json(clips).dump());
}

}  // namespace
}  // namespace tarvo
