#include "engine/clip_publish.h"

#include <gtest/gtest.h>

#include <algorithm>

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
TEST(TornSavesTest, OnlyTheLeftoversOfAKilledSaveGo) {
    test::TempDir dir;
    const fs::path f = dir.path();
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // name, content ("/" for a folder)
        bool removed;
    };
    const Case cases[] = {
        {"empty reservation and its .part", {{"a.mp4", ""}, {"a.mp4.part", "half"}}, true},
        {"the same with an empty .part", {{"b.mp4", ""}, {"b.mp4.part", ""}}, true},
        {"killed during the index rewrite", {{"c.mp4", ""}, {"c.mp4.part", "whole"}, {"c.mp4.tmp", "half"}}, true},
        {"an excerpt's", {{"d (extrait 2).mp4", ""}, {"d (extrait 2).mp4.part", "half"}}, true},
        {".part alone", {{"e.mp4.part", "download"}}, false},
        {"empty MP4 alone", {{"f.mp4", ""}}, false},
        {"finished clip beside a .part", {{"g.mp4", "clip"}, {"g.mp4.part", "other"}}, false},
        {"not an MP4 name", {{"h.mov", ""}, {"h.mov.part", "half"}}, false},
        {"a folder as .part", {{"i.mp4", ""}, {"i.mp4.part", "/"}}, false},
        {"rewrite file without the .part", {{"j.mp4", ""}, {"j.mp4.tmp", "half"}}, false},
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
    fs::create_symlink(dir.path() / "empty", f / "links" / "k.mp4");
    test::write_file(f / "links" / "k.mp4.part", "half");
    fs::create_symlink(dir.path() / "empty", f / "links" / "l.mp4.part");
    test::write_file(f / "links" / "l.mp4", "");
    kept.push_back("empty");
    kept.push_back("links");

    auto removed = remove_torn_saves(f);
    std::sort(removed.begin(), removed.end());
    std::sort(expected_removed.begin(), expected_removed.end());
    EXPECT_EQ(removed, expected_removed);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(f), kept);
    EXPECT_TRUE(remove_torn_saves(f / "links").empty());
    EXPECT_EQ(names_in(f / "links"), (std::vector<std::string>{"k.mp4", "k.mp4.part", "l.mp4", "l.mp4.part"}));
    EXPECT_TRUE(remove_torn_saves(f / "absent").empty());
}

}  // namespace
}  // namespace tarvo
