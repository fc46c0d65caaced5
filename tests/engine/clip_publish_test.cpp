#include "engine/clip_publish.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/wait.h>
#include <unistd.h>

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
class TornSavesTest : public test::TempHomeTest {};

TEST_F(TornSavesTest, OnlyTheLeftoversOfAKilledSaveGo) {
    test::TempDir dir;
    const fs::path f = dir.path();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // name, content ("/" for a folder)
        bool removed;
    };
    const Case cases[] = {
        {"empty reservation and its .part",
         {{"Skarnel 2025-03-09 21-07-01.mp4", ""}, {"Skarnel 2025-03-09 21-07-01.mp4.part", "half"}},
         true},
        {"the same with an empty .part",
         {{"Skarnel 2025-03-09 21-07-02.mp4", ""}, {"Skarnel 2025-03-09 21-07-02.mp4.part", ""}},
         true},
        {"killed during the index rewrite",
         {{"Skarnel 2025-03-09 21-07-03.mp4", ""},
          {"Skarnel 2025-03-09 21-07-03.mp4.part", "whole"},
          {"Skarnel 2025-03-09 21-07-03.mp4.tmp", "half"}},
         true},
        {"an excerpt's",
         {{"Skarnel 2025-03-09 21-07-04 (extrait 2).mp4", ""},
          {"Skarnel 2025-03-09 21-07-04 (extrait 2).mp4.part", "half"}},
         true},
        {".part alone", {{"Skarnel 2025-03-09 21-07-05.mp4.part", "download"}}, false},
        {"empty MP4 alone", {{"Skarnel 2025-03-09 21-07-06.mp4", ""}}, false},
        {"finished clip beside a .part",
         {{"Skarnel 2025-03-09 21-07-07.mp4", "clip"}, {"Skarnel 2025-03-09 21-07-07.mp4.part", "other"}},
         false},
        {"not an MP4 name", {{"h.mov", ""}, {"h.mov.part", "half"}}, false},
        {"a download under way, named as the user's", {{"Holiday.mp4", ""}, {"Holiday.mp4.part", "half"}}, false},
        {"a folder as .part",
         {{"Skarnel 2025-03-09 21-07-08.mp4", ""}, {"Skarnel 2025-03-09 21-07-08.mp4.part", "/"}},
         false},
        {"rewrite file without the .part",
         {{"Skarnel 2025-03-09 21-07-09.mp4", ""}, {"Skarnel 2025-03-09 21-07-09.mp4.tmp", "half"}},
         false},
    };
    std::vector<std::string> kept;
    std::vector<fs::path> expected_removed;
    for (const Case& c : cases) {
        for (const auto& [name, content] : c.files) {
            if (content == "/") {
                fs::create_directory(f / name);
            } else {
                test::write_file(f / name, content);
            }
            if (c.removed) {
                expected_removed.push_back(f / name);
            } else {
                kept.push_back(name);
            }
        }
    }
    // Links are never ours, whatever they point at.
    test::write_file(dir.path() / "empty", "");
    fs::create_directory(f / "links");
    const std::string k = "Skarnel 2025-03-09 21-08-00.mp4", l = "Skarnel 2025-03-09 21-08-01.mp4";
    fs::create_symlink(dir.path() / "empty", f / "links" / k);
    test::write_file(f / "links" / (k + ".part"), "half");
    fs::create_symlink(dir.path() / "empty", f / "links" / (l + ".part"));
    test::write_file(f / "links" / l, "");
    kept.push_back("empty");
    kept.push_back("links");

    auto removed = remove_torn_saves(f);
    std::sort(removed.begin(), removed.end());
    std::sort(expected_removed.begin(), expected_removed.end());
    EXPECT_EQ(removed, expected_removed);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(f), kept);
    EXPECT_TRUE(remove_torn_saves(f / "links").empty());
    EXPECT_EQ(names_in(f / "links"), (std::vector<std::string>{k, k + ".part", l, l + ".part"}));
    EXPECT_TRUE(remove_torn_saves(f / "absent").empty());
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

// The journal: the reservations of a killed save go at the next start,
// whatever their names, and only while each is the very empty file that
// was made.
TEST_F(TornSavesTest, JournaledReservationsOfAKilledSaveGoAndNothingElse) {
    const fs::path f = home() / "Videos";
    fs::create_directories(f);
    const fs::path plain = f / "Skarnel 2025-03-09 21-07-05.mp4";
    const fs::path excerpt = f / "Holiday (extrait).mp4";  // an excerpt of a user's video
    const fs::path written = f / "Skarnel 2025-03-09 21-07-06.mp4";
    const fs::path replaced = f / "Skarnel 2025-03-09 21-07-07.mp4";
    test::write_file(f / "Holiday.mp4", "the user's video");
    reserve_and_die({plain, excerpt, written, replaced});
    ASSERT_TRUE(fs::exists(save_journal_path()));
    test::write_file(part_path(excerpt), "half");
    test::write_file(written, "a clip written there since");
    // Another empty file put under the name (made beside it, so it is surely another file).
    test::write_file(f / "other", "");
    fs::rename(f / "other", replaced);

    auto removed = remove_torn_saves(f);
    std::sort(removed.begin(), removed.end());
    std::vector<fs::path> expected = {excerpt, part_path(excerpt), plain};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_EQ(test::read_file(written), "a clip written there since");
    EXPECT_TRUE(fs::exists(replaced));
    EXPECT_EQ(test::read_file(f / "Holiday.mp4"), "the user's video");
    EXPECT_FALSE(fs::exists(save_journal_path()));
    EXPECT_TRUE(remove_torn_saves(f).empty());  // a second start finds nothing more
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

}  // namespace
}  // namespace tarvo
