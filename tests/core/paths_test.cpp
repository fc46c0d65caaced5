/*
 * Checks how folders are chosen: the data folder from environment variables, the clips folder
 * under the videos folder with a writability probe and a logged fallback, the videos folder read
 * from the XDG user-dirs file, the user base, and path_below's prefix test. Most tests run on the
 * fixture's temporary home and change its environment through env_. The fixture's data folder
 * holds the log that a fallback writes to.
 */
#include "core/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/user_dirs.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class PathsTest : public test::TempHomeTest {
protected:
    // A fallback appends its line to this log, so tests check either that it is absent or that it
    // holds exactly one line.
    fs::path log_file() const { return data() / "tarvostudio.log"; }
    // The comment and desktop lines come before the given line, so the parser must skip lines that
    // are not the videos key. An empty argument leaves no videos entry at all.
    void user_dirs(const std::string& videos_line) {
        write_file(home() / ".config" / "user-dirs.dirs",
                   "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n" + videos_line + "\n");
    }
};

TEST_F(PathsTest, DataFolderFromTheEnvironment) {
    test::TempDir tmp;
    const fs::path given = tmp.path() / "given" / "deeper";
    const fs::path appdata = tmp.path() / "appdata";
    // Rows follow the order of precedence: the explicit folder, then APPDATA plus TarvoStudio,
    // then an absolute XDG_DATA_HOME, then HOME/.local/share, and last the temporary folder. A
    // relative XDG_DATA_HOME is skipped as if it were unset.
    struct Case {
        std::optional<std::string> override_dir, appdata, xdg_data, home;
        fs::path want;
    } cases[] = {
        // The explicit folder is the data folder itself and wins over everything.
        {given.string(), appdata.string(), "/unused", "/unused", given},
        // Empty, it counts as unset.
        {"", appdata.string(), "/unused", "/unused", appdata / "TarvoStudio"},
        {std::nullopt, appdata.string(), "/unused", "/unused", appdata / "TarvoStudio"},
        {std::nullopt, std::nullopt, (tmp.path() / "xdg").string(), home().string(), tmp.path() / "xdg" / "TarvoStudio"},
        {std::nullopt, std::nullopt, std::nullopt, home().string(), home() / ".local" / "share" / "TarvoStudio"},
        {std::nullopt, std::nullopt, "relative/ignored", home().string(), home() / ".local" / "share" / "TarvoStudio"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, tmp.path() / "TarvoStudio"},
    };
    // The last row unsets everything else, so TMPDIR sends the final fallback into this test's own
    // temporary folder.
    env_.set("TMPDIR", tmp.path().string());
    for (const auto& c : cases) {
        env_.set("TARVO_STUDIO_DATA_DIR", c.override_dir);
        env_.set("APPDATA", c.appdata);
        env_.set("XDG_DATA_HOME", c.xdg_data);
        env_.set("HOME", c.home);
        EXPECT_EQ(data_dir(), c.want);
        // Resolving also creates the folder, whichever row chose it.
        EXPECT_TRUE(fs::is_directory(c.want));
    }
}

TEST_F(PathsTest, DataFolderComesBackAfterRemoval) {
    fs::remove_all(data_dir());
    EXPECT_TRUE(fs::is_directory(data_dir()));
}

// The default is Videos/Tarvo Studio. The previous product's Videos/Tarvo Clipper is kept only
// when it exists alone. A top-level folder left by an earlier fallback does not pin the choice,
// and a plain file in a folder's place is ignored.
TEST_F(PathsTest, ClipsFolderNameFollowsWhatExists) {
    struct Case {
        const char* what;
        std::vector<std::string> existing;  // relative to home
        std::string want;                   // relative to home
    } cases[] = {
        {"nothing yet", {}, "Videos/Tarvo Studio"},
        {"only the previous product's", {"Videos/Tarvo Clipper"}, "Videos/Tarvo Clipper"},
        {"both", {"Videos/Tarvo Clipper", "Videos/Tarvo Studio"}, "Videos/Tarvo Studio"},
        {"an earlier fallback: Videos is tried again", {"Tarvo Studio"}, "Videos/Tarvo Studio"},
        {"the previous product's fallback", {"Tarvo Clipper"}, "Videos/Tarvo Clipper"},
        {"a file does not count", {"Videos/Tarvo Clipper:file"}, "Videos/Tarvo Studio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir base;
        for (std::string e : c.existing) {
            // The five-character ":file" suffix is cut off, so "Videos/Tarvo Clipper:file" becomes
            // a file named Videos/Tarvo Clipper.
            if (e.ends_with(":file")) write_file(base.path() / e.substr(0, e.size() - 5), "x");
            else fs::create_directories(base.path() / e);
        }
        EXPECT_EQ(resolve_clips_folder(base.path()), base.path() / c.want);
        EXPECT_TRUE(fs::is_directory(base.path() / c.want));
        // The writability probe is gone once the check is done.
        EXPECT_FALSE(fs::exists(base.path() / c.want / ".tarvo-ecriture"));
    }
    EXPECT_FALSE(fs::exists(log_file())) << "no fallback, no log line";
}

// When the folder under Videos cannot be written, clips go to base/Tarvo Studio. One log line then
// gives a bracketed number, the refused path and the folder used instead.
TEST_F(PathsTest, UnwritableVideosFolderFallsBackWithOneLogLine) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> block;
    } cases[] = {
        {"Videos is a file", [](const fs::path& b) { write_file(b / "Videos", "x"); }},
        {"the probe cannot be created", [](const fs::path& b) { fs::create_directories(b / "Videos/Tarvo Studio/.tarvo-ecriture/x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir base;
        // Each case's regex must see only its own line.
        fs::remove(log_file());
        c.block(base.path());
        const fs::path want = base.path() / "Tarvo Studio";
        EXPECT_EQ(resolve_clips_folder(base.path()), want);
        EXPECT_TRUE(fs::is_directory(want));
        const std::string log = read_file(log_file());
        EXPECT_THAT(log, ::testing::MatchesRegex(
                             "\\[[0-9]+\\] Dossier Vidéos non accessible en écriture \\(" + (base.path() / "Videos/Tarvo Studio").string() +
                             "\\) : clips enregistrés dans " + want.string() + "\n"));
    }
}

TEST_F(PathsTest, StrayProbeIsEmptiedAndRemoved) {
    // A probe file left with data by an earlier run does not stop the resolution, and it is
    // removed.
    write_file(home() / "Videos" / "Tarvo Studio" / ".tarvo-ecriture", "left over");
    EXPECT_EQ(resolve_clips_folder(home()), home() / "Videos" / "Tarvo Studio");
    EXPECT_FALSE(fs::exists(home() / "Videos" / "Tarvo Studio" / ".tarvo-ecriture"));
}

// Only quoted values count. A leading $HOME/ is replaced by the home, escaped quotes are
// unescaped, an absolute path is kept as is, and the last matching line wins. A missing line, a
// bare $HOME or $HOME/, $HOMEx and an unquoted value all give home/Videos.
TEST_F(PathsTest, VideosFolderFromUserDirs) {
    struct Case {
        const char* line;
        fs::path want;
    } cases[] = {
        {"", home() / "Videos"},
        {"XDG_VIDEOS_DIR=\"$HOME/Vidéos\"", home() / "Vidéos"},
        {"XDG_VIDEOS_DIR=\"$HOME/Mes \\\"films\\\"\"", home() / "Mes \"films\""},
        {"XDG_VIDEOS_DIR=\"$HOME/\"", home() / "Videos"},
        {"XDG_VIDEOS_DIR=\"$HOME\"", home() / "Videos"},
        {"XDG_VIDEOS_DIR=\"$HOMEx/V\"", home() / "Videos"},
        {"XDG_VIDEOS_DIR=$HOME/unquoted", home() / "Videos"},
        {"XDG_VIDEOS_DIR=\"/mnt/disque/Vidéos\"", "/mnt/disque/Vidéos"},
        {"XDG_VIDEOS_DIR=\"$HOME/A\"\nXDG_VIDEOS_DIR=\"$HOME/B\"", home() / "B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        user_dirs(c.line);
        EXPECT_EQ(videos_folder(home()), c.want);
    }
    // An absolute folder inside the home, seen from another base.
    user_dirs("XDG_VIDEOS_DIR=\"" + (home() / "Films").string() + "\"");
    // An absolute value under the real home is rebased onto the given base, so home/Films becomes
    // /base/Films.
    EXPECT_EQ(videos_folder("/base"), fs::path("/base/Films"));
}

TEST_F(PathsTest, ClipsGoToTheXdgVideosFolder) {
    user_dirs("XDG_VIDEOS_DIR=\"$HOME/Vidéos\"");
    EXPECT_EQ(clips_folder(), home() / "Vidéos" / "Tarvo Studio");
    fs::remove_all(home() / "Vidéos");
    // Deleting the folder does not change the answer within the same process.
    EXPECT_EQ(clips_folder(), home() / "Vidéos" / "Tarvo Studio") << "resolved once per process";
}

TEST_F(PathsTest, WithoutAnyHomeClipsLiveUnderTheDataFolder) {
    env_.set("USERPROFILE", std::nullopt);
    env_.set("HOME", std::nullopt);
    // With neither USERPROFILE nor HOME set, the data folder stands in as the user base.
    EXPECT_EQ(clips_folder(), data() / "Videos" / "Tarvo Studio");
}

TEST_F(PathsTest, UserProfileComesBeforeHome) {
    test::TempDir profile;
    // USERPROFILE is taken over HOME while it is set; once it is unset, HOME is used.
    env_.set("USERPROFILE", profile.path().string());
    EXPECT_EQ(user_base(), profile.path());
    env_.set("USERPROFILE", std::nullopt);
    EXPECT_EQ(user_base(), home());
}

// Components are compared whole, so Tarvo Clipper 2 is not below Tarvo Clipper. A trailing slash
// on the base is accepted. An equal path gives an empty path rather than nothing, and a relative
// path is never below an absolute base.
TEST(PathBelow, ComparesWholeComponents) {
    EXPECT_EQ(path_below("/h/Videos/Tarvo Clipper/a/b.mp4", "/h/Videos/Tarvo Clipper"), fs::path("a/b.mp4"));
    EXPECT_EQ(path_below("/h/Videos/Tarvo Clipper/a.mp4", "/h/Videos/Tarvo Clipper/"), fs::path("a.mp4"));
    EXPECT_EQ(path_below("/h/Videos/Tarvo Clipper", "/h/Videos/Tarvo Clipper"), fs::path());
    EXPECT_FALSE(path_below("/h/Videos/Tarvo Clipper 2/a.mp4", "/h/Videos/Tarvo Clipper"));
    EXPECT_FALSE(path_below("/h/Videos", "/h/Videos/Tarvo Clipper"));
    EXPECT_FALSE(path_below("relative/a", "/relative"));
}

}  // namespace
}  // namespace tarvo
