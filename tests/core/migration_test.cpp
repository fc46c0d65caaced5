/*
 * Checks migrate_previous_install. It acts only when the previous product left a config.json and
 * there is no config.json file of ours. It copies the old data folder except the web view cache
 * and leaves the old folder in place. It renames the old clips folder under Videos when the new
 * name is free and rewrites matching library paths. It swaps the old autostart entry for a new one
 * and logs these steps. copy_dir_all is tested on its own and reports true on error.
 */
#include "core/migration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::write_file;

class MigrationTest : public test::TempHomeTest {
protected:
    // The previous product's data folder sits beside data() under the same parent.
    fs::path old_data() const { return data_parent() / "TarvoClipper"; }
    fs::path videos() const { return home() / "Videos"; }
    fs::path log_file() const { return data() / "tarvostudio.log"; }
    fs::path autostart() const { return home() / ".config" / "autostart"; }

    std::string old_clip() const { return (videos() / "Tarvo Clipper" / "Skarnel 2026-01-02 10-11-12.mp4").string(); }

    // The previous product as a user left it.
    void previous_install() {
        write_file(old_data() / "config.json", R"({"name": "Zoé", "initialized": true})");
        // The entries cover a path inside the old clips folder, one elsewhere, and one in a folder
        // whose name only starts with the old name. They also include a bare number and a
        // non-string path. Only the first entry must be rewritten.
        json lib = json::array({
            {{"path", old_clip()}, {"title", "Tir"}, {"trigger", "hotkey"}, {"clip_id", 7}, {"url", nullptr}, {"game", "Skarnel"}},
            {{"path", "/ailleurs/autre.mp4"}, {"title", "B"}},
            {{"path", (home() / "Videos" / "Tarvo Clipper 2" / "x.mp4").string()}},
            5,
            {{"path", 3}},
        });
        write_file(old_data() / "library.json", lib.dump());
        // This web view cache is the one part of the old data that must not be copied.
        write_file(old_data() / "webview" / "cache" / "data", "cache");
        write_file(old_data() / "overlays" / "logo.png", "png");
        write_file(old_data() / "overlays" / "sub" / "deep.png", "deep");
        write_file(videos() / "Tarvo Clipper" / "Skarnel 2026-01-02 10-11-12.mp4", "mp4");
        // The old autostart entry, which the migration replaces.
        write_file(autostart() / "tarvo-clipper.desktop",
                   "[Desktop Entry]\nType=Application\nName=Tarvo Clipper\nExec=\"/opt/clipper/clipper\"\n");
    }
};

TEST_F(MigrationTest, TakesOverThePreviousInstallOnce) {
    previous_install();
    migrate_previous_install();

    // Data copied, web view cache left behind, old folder untouched.
    EXPECT_EQ(read_file(data() / "config.json"), R"({"name": "Zoé", "initialized": true})");
    EXPECT_EQ(read_file(data() / "overlays" / "sub" / "deep.png"), "deep");
    EXPECT_FALSE(fs::exists(data() / "webview"));
    EXPECT_TRUE(fs::exists(old_data() / "webview" / "cache" / "data"));
    EXPECT_TRUE(fs::exists(old_data() / "library.json"));

    // Clips folder renamed; library paths follow it.
    EXPECT_FALSE(fs::exists(videos() / "Tarvo Clipper"));
    EXPECT_TRUE(fs::exists(videos() / "Tarvo Studio" / "Skarnel 2026-01-02 10-11-12.mp4"));
    const std::string lib_text = read_file(data() / "library.json");
    json lib = json::parse(lib_text);
    EXPECT_EQ(lib[0]["path"], (videos() / "Tarvo Studio" / "Skarnel 2026-01-02 10-11-12.mp4").string());
    EXPECT_EQ(lib[0]["clip_id"], 7);
    EXPECT_EQ(lib[1]["path"], "/ailleurs/autre.mp4");
    // A folder whose name merely starts with the old name does not match, so the path is compared
    // by whole folder names.
    EXPECT_EQ(lib[2]["path"], (home() / "Videos" / "Tarvo Clipper 2" / "x.mp4").string());
    EXPECT_EQ(lib[3], 5);
    // Entries that are not objects, or whose path is not a string, are written back unchanged.
    EXPECT_EQ(lib[4]["path"], 3);
    // nlohmann::json keeps object keys in a std::map, so matching dump(2) means a two-space indent
    // with keys sorted.
    EXPECT_EQ(lib_text, lib.dump(2)) << "indented, keys in byte order";
    EXPECT_FALSE(fs::exists(data() / "library.tmp"));

    // Autostart taken over.
    EXPECT_FALSE(fs::exists(autostart() / "tarvo-clipper.desktop"));
    EXPECT_TRUE(fs::exists(autostart() / "tarvo-studio.desktop"));

    const std::string log = read_file(log_file());
    EXPECT_THAT(log, ::testing::HasSubstr("] Passage de Tarvo Clipper à Tarvo Studio\n"));
    EXPECT_THAT(log, ::testing::HasSubstr("] Clips déplacés : " + (videos() / "Tarvo Clipper").string() + " → " +
                                          (videos() / "Tarvo Studio").string() + "\n"));

    // A second start finds our config.json and does nothing.
    write_file(old_data() / "overlays" / "new.png", "n");
    // Our config.json now exists, so this second run must neither log nor copy the new overlay.
    migrate_previous_install();
    EXPECT_EQ(read_file(log_file()), log);
    EXPECT_FALSE(fs::exists(data() / "overlays" / "new.png"));
}

// Each condition alone blocks the migration: nothing is logged or copied, and the clips folder and
// autostart entry stay as they were. data() is wiped between the two rounds.
TEST_F(MigrationTest, NothingWithoutOldConfigOrWithOurs) {
    for (bool ours : {false, true}) {
        SCOPED_TRACE(ours ? "our config.json exists" : "no old config.json");
        previous_install();
        if (ours) write_file(data() / "config.json", "{}");
        else fs::remove(old_data() / "config.json");
        migrate_previous_install();
        EXPECT_FALSE(fs::exists(log_file()));
        EXPECT_FALSE(fs::exists(data() / "library.json"));
        EXPECT_TRUE(fs::exists(videos() / "Tarvo Clipper"));
        EXPECT_TRUE(fs::exists(autostart() / "tarvo-clipper.desktop"));
        EXPECT_FALSE(fs::exists(autostart() / "tarvo-studio.desktop"));
        fs::remove_all(data());
    }
}

// A regular file, reached directly or through a link, counts as our config. A folder or a dangling
// link there lets the migration run; fs::exists follows links, so a broken link reads as absent.
TEST_F(MigrationTest, OnlyAFileAtOurConfigPathCountsAsOurs) {
    struct Case {
        const char* what;
        void (*place)(const fs::path& ours, const fs::path& elsewhere);
        bool migrates;
    };
    const Case cases[] = {
        {"a file", [](const fs::path& ours, const fs::path&) { write_file(ours, "{}"); }, false},
        {"a link to a file",
         [](const fs::path& ours, const fs::path& elsewhere) {
             write_file(elsewhere, "{}");
             fs::create_directories(ours.parent_path());
             fs::create_symlink(elsewhere, ours);
         },
         false},
        {"a folder", [](const fs::path& ours, const fs::path&) { fs::create_directories(ours); }, true},
        {"a broken link",
         [](const fs::path& ours, const fs::path& elsewhere) {
             fs::create_directories(ours.parent_path());
             fs::create_symlink(elsewhere, ours);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        previous_install();
        c.place(data() / "config.json", tmp_.path() / "elsewhere" / "config.json");
        migrate_previous_install();
        const std::string log = fs::exists(log_file()) ? read_file(log_file()) : "";
        EXPECT_EQ(log.find("Passage de Tarvo Clipper à Tarvo Studio") != std::string::npos, c.migrates) << log;
        EXPECT_EQ(fs::exists(videos() / "Tarvo Studio"), c.migrates);
        EXPECT_EQ(fs::exists(data() / "library.json"), c.migrates);

        // Everything the migration may have created is removed, so the next case starts again from
        // previous_install.
        fs::remove_all(data());
        fs::remove_all(tmp_.path() / "elsewhere");
        fs::remove_all(videos());
        fs::remove_all(autostart());
    }
}

// When the new clips folder already exists, the old one is not moved and library paths keep the
// old location. The fallback folder in home() is still renamed because its new name is free.
TEST_F(MigrationTest, ExistingStudioFolderKeepsTheOldClipsWhereTheyAre) {
    previous_install();
    fs::create_directories(videos() / "Tarvo Studio");
    fs::create_directories(home() / "Tarvo Clipper");  // the previous product's fallback folder moves
    migrate_previous_install();
    EXPECT_TRUE(fs::exists(videos() / "Tarvo Clipper" / "Skarnel 2026-01-02 10-11-12.mp4"));
    EXPECT_TRUE(fs::is_directory(home() / "Tarvo Studio"));
    json lib = json::parse(read_file(data() / "library.json"));
    EXPECT_EQ(lib[0]["path"], old_clip());
}

// Without the old clips folder nothing needs rewriting, so library.json is copied byte for byte
// rather than written in the indented form.
TEST_F(MigrationTest, NoMoveLeavesTheLibraryAsCopied) {
    previous_install();
    fs::remove_all(videos() / "Tarvo Clipper");
    migrate_previous_install();
    EXPECT_EQ(read_file(data() / "library.json"), read_file(old_data() / "library.json"));
}

// The new autostart entry is written only to replace an old one.
TEST_F(MigrationTest, WithoutOldAutostartNoEntryIsWritten) {
    previous_install();
    fs::remove(autostart() / "tarvo-clipper.desktop");
    migrate_previous_install();
    EXPECT_FALSE(fs::exists(autostart() / "tarvo-studio.desktop"));
}

// A file where the overlays folder should go makes that copy fail. The log names the target with a
// reason in parentheses, and config.json and the clips move still happen.
TEST_F(MigrationTest, FailedCopyIsLoggedAndTheRestGoesOn) {
    previous_install();
    write_file(data() / "overlays", "a file where the folder should go");
    migrate_previous_install();
    EXPECT_THAT(read_file(log_file()), ::testing::ContainsRegex("Reprise de " + (data() / "overlays").string() +
                                                                 " impossible \\(.+\\)\n"));
    EXPECT_TRUE(fs::exists(data() / "config.json"));
    EXPECT_TRUE(fs::exists(videos() / "Tarvo Studio"));
}

// A library that does not parse is copied as it is, and the clips folder still moves.
TEST_F(MigrationTest, UnreadableLibraryIsLeftAlone) {
    previous_install();
    write_file(old_data() / "library.json", "[{\"path\": ");
    migrate_previous_install();
    EXPECT_EQ(read_file(data() / "library.json"), "[{\"path\": ");
    EXPECT_TRUE(fs::exists(videos() / "Tarvo Studio"));
}

// copy_dir_all returns false on success and true on the first error. It overwrites existing files
// and creates subfolders. It fails when a file stands where a folder must go, and it also fails
// when the source is missing.
TEST(CopyDirAll, CopiesTreeAndStopsAtFirstError) {
    test::TempDir t;
    write_file(t / "src/a.txt", "a");
    write_file(t / "src/d/b.txt", "b");
    // This older file must be overwritten by the copy.
    write_file(t / "dst/a.txt", "old");
    EXPECT_FALSE(copy_dir_all(t / "src", t / "dst"));
    EXPECT_EQ(read_file(t / "dst/a.txt"), "a");
    EXPECT_EQ(read_file(t / "dst/d/b.txt"), "b");

    write_file(t / "dst2/d", "file where a folder goes");
    EXPECT_TRUE(copy_dir_all(t / "src", t / "dst2"));
    EXPECT_TRUE(copy_dir_all(t / "missing", t / "dst3"));
}

}  // namespace
}  // namespace tarvo
