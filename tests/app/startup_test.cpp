/*
 * Tests `start_core` in a temporary home, one test per start: the first start, an older data
 * folder whose modes are too open, later starts with or without an autostart entry, settings that
 * cannot be read, and settings taken from the previous product. Each test reads back what the
 * start left on disk: the autostart entry, the data folder's modes, `config.json` and the log.
 * Saving the settings is awaited with `wait_config_saved` before the saved file is checked.
 */
#include "app/startup.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/autostart.h"
#include "platform/linux/desktop_entry.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class StartCoreTest : public test::TempHomeTest {
protected:
    // The per-user autostart entry under the test's home.
    fs::path entry() const { return home() / ".config" / "autostart" / "tarvo-studio.desktop"; }
    // Reads the entry's group, splits its Exec value into arguments and returns the first one, or
    // an empty string when Exec does not split.
    std::string exec_of_entry() const {
        auto keys = platform::desktop_entry_group(read_file(entry()));
        auto argv = platform::parse_desktop_exec((*keys)["Exec"]);
        return argv ? argv->front() : "";
    }
};

TEST_F(StartCoreTest, FirstStartWritesAutostartAndOpensTheWindow) {
    CoreStart s = start_core();
    EXPECT_TRUE(s.show_at_start);
    EXPECT_TRUE(s.config->snapshot().initialized);
    EXPECT_TRUE(autostart_enabled());
    // The entry must start the running test binary itself, as named by the `/proc/self/exe` link.
    EXPECT_EQ(exec_of_entry(), fs::read_symlink("/proc/self/exe").string());
    // The saved file is read back only after the save is seen, waiting at most 20 s.
    ASSERT_TRUE(wait_config_saved(*s.config, std::chrono::seconds(20)));
    EXPECT_TRUE(load_config().initialized);
    // `MatchesRegex` matches the whole text, so the log must hold exactly one line: a bracketed
    // number, then the start line.
    EXPECT_THAT(read_file(data() / "tarvostudio.log"), ::testing::MatchesRegex(R"(\[[0-9]+\] Démarrage v1\.7\.1)" "\n"));
}

// Uses `lstat` so a link reports its own mode, not its target's; keeps the permission, setuid,
// setgid and sticky bits; gives 0 for a missing path.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST_F(StartCoreTest, ANewDataFolderIsTheUsersOnly) {
    ASSERT_FALSE(fs::exists(data()));
    CoreStart s = start_core();
    ASSERT_TRUE(wait_config_saved(*s.config, std::chrono::seconds(20)));
    EXPECT_EQ(mode_of(data()), 0700u);
    EXPECT_EQ(mode_of(data() / "config.json"), 0600u);
    EXPECT_EQ(mode_of(data() / "tarvostudio.log"), 0600u);
}

TEST_F(StartCoreTest, AnOpenDataFolderOfAnEarlierVersionIsClosedAtStart) {
    fs::create_directories(data() / "overlays");
    const fs::path outside = tmp_ / "outside.txt";
    for (const char* f : {"config.json", "tarvostudio.log", "library.json", "scene.json", "overlays/logo.png"})
        write_file(data() / f, f == std::string("config.json") ? "{}" : "x");
    write_file(outside, "not ours");
    // A link inside the data folder whose target lies outside it; tightening modes must not reach
    // that target.
    fs::create_symlink(outside, data() / "link.txt");
    for (const fs::path& p : {data(), data() / "overlays"}) fs::permissions(p, fs::perms(0755));
    for (const char* f : {"config.json", "tarvostudio.log", "library.json", "scene.json", "overlays/logo.png"})
        fs::permissions(data() / f, fs::perms(0644));
    fs::permissions(outside, fs::perms(0644));

    CoreStart s = start_core();

    EXPECT_EQ(mode_of(data()), 0700u);
    EXPECT_EQ(mode_of(data() / "overlays"), 0700u);
    for (const char* f : {"config.json", "tarvostudio.log", "library.json", "scene.json", "overlays/logo.png"})
        EXPECT_EQ(mode_of(data() / f), 0600u) << f;
    EXPECT_EQ(mode_of(outside), 0644u) << "a link's target outside the data folder is left alone";
}

TEST_F(StartCoreTest, LaterStartKeepsARemovedEntryRemoved) {
    // Already initialized, so this start is a later one.
    write_file(data() / "config.json", R"({"initialized": true, "name": "Zoé"})");
    CoreStart s = start_core();
    EXPECT_FALSE(s.show_at_start);
    EXPECT_EQ(s.config->snapshot().name, "Zoé");
    EXPECT_FALSE(fs::exists(entry()));
    // The same bytes as written show that this start saved nothing.
    EXPECT_EQ(read_file(data() / "config.json"), R"({"initialized": true, "name": "Zoé"})") << "nothing saved";
}

TEST_F(StartCoreTest, LaterStartMovesAnExistingEntryToThisProgram) {
    write_file(data() / "config.json", R"({"initialized": true})");
    write_file(entry(), "[Desktop Entry]\nType=Application\nName=Tarvo Studio\nExec=/old/tarvostudio\n");
    // The installation hook raises the first-run flag, so the window is shown although the
    // settings are already initialized.
    on_first_run_hook("1.7.1");
    CoreStart s = start_core();
    EXPECT_TRUE(s.show_at_start) << "first run after an installation";
    EXPECT_EQ(exec_of_entry(), fs::read_symlink("/proc/self/exe").string());
}

TEST_F(StartCoreTest, UnreadableSettingsAreKeptAsideAtTheFirstSave) {
    // These settings cannot be loaded as they stand, so the start counts as a first start.
    write_file(data() / "config.json", R"({"token": "abc", "fps": "60"})");
    CoreStart s = start_core();
    EXPECT_TRUE(s.show_at_start);
    ASSERT_TRUE(wait_config_saved(*s.config, std::chrono::seconds(20)));
    EXPECT_EQ(read_file(data() / "config.json.bad"), R"({"token": "abc", "fps": "60"})");
    EXPECT_TRUE(load_config().initialized);
    EXPECT_THAT(read_file(data() / "tarvostudio.log"), ::testing::HasSubstr("Réglages illisibles : copie gardée dans "));
}

TEST_F(StartCoreTest, PreviousProductIsTakenOverBeforeTheSettingsLoad) {
    write_file(data_parent() / "TarvoClipper" / "config.json", R"({"initialized": true, "name": "ancien"})");
    CoreStart s = start_core();
    EXPECT_EQ(s.config->snapshot().name, "ancien");
    EXPECT_FALSE(s.show_at_start);
    const std::string log = read_file(data() / "tarvostudio.log");
    // The takeover line must come before the start line in the log.
    EXPECT_LT(log.find("Passage de Tarvo Clipper"), log.find("Démarrage v1.7.1"));
}

}  // namespace
}  // namespace tarvo
