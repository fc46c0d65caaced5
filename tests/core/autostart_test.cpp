/*
 * Checks the autostart switch in a temporary home. Turning it on writes a desktop entry in the XDG
 * autostart folder whose Exec runs the current executable; turning it off removes the entry.
 * autostart_enabled reads back any startable entry there. Entries are parsed back through
 * platform::desktop_entry_group and parse_desktop_exec. When desktop-file-validate is installed,
 * it must accept entries for program paths full of spaces, quotes, dollar signs, percent signs and
 * backslashes. Installer hooks and an unwritable folder end the checks.
 */
#include "core/autostart.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "platform/linux/desktop_entry.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public test::TempHomeTest {
protected:
    // The default location under the temporary home; FollowsXdgConfigHome shows that
    // XDG_CONFIG_HOME moves it.
    fs::path entry() const { return home() / ".config" / "autostart" / "tarvo-studio.desktop"; }
    // Gives an empty vector when the file has no entry group or its Exec cannot be split, so a bad
    // file fails the comparison instead of throwing.
    std::vector<std::string> exec_of(const fs::path& file) const {
        auto keys = platform::desktop_entry_group(test::read_file(file));
        if (!keys) return {};
        return platform::parse_desktop_exec((*keys)["Exec"]).value_or(std::vector<std::string>{});
    }
};

// desktop-file-validate's verdict on a file: its exit status and what it printed.
std::pair<int, std::string> validate(const fs::path& file) {
    // The 2>&1 merges stderr into the captured text, so warnings and errors both land in out.
    std::string cmd = "desktop-file-validate '" + file.string() + "' 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {-1, "popen"};
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    // The status is -1 when the validator did not exit normally.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(AutostartTest, OnWritesTheRunningProgramAndOffRemovesIt) {
    EXPECT_FALSE(autostart_enabled());
    set_autostart(true);
    ASSERT_TRUE(fs::exists(entry()));
    EXPECT_TRUE(autostart_enabled());
    // Exec must hold exactly one argument: the resolved /proc/self/exe path of the running test
    // binary.
    EXPECT_EQ(exec_of(entry()), std::vector<std::string>{fs::read_symlink("/proc/self/exe").string()});
    EXPECT_THAT(test::read_file(entry()), ::testing::HasSubstr("\nName=Tarvo Studio\n"));
    EXPECT_TRUE(fs::is_empty(entry().parent_path()) == false);
    EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1)
        << "no temporary file left beside the entry";

    set_autostart(false);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(autostart_enabled());
    set_autostart(false);  // already off: nothing changes, nothing fails
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(AutostartTest, FollowsXdgConfigHome) {
    test::TempDir elsewhere;
    env_.set("XDG_CONFIG_HOME", elsewhere.path().string());
    set_autostart(true);
    EXPECT_TRUE(fs::exists(elsewhere.path() / "autostart" / "tarvo-studio.desktop"));
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(AutostartTest, EntriesWithAwkwardProgramPathsAreValidAndRunThatPath) {
    TARVO_REQUIRE_PEER(std::system("command -v desktop-file-validate >/dev/null") == 0, "desktop-file-validate");
    // The second path mixes double quotes, an apostrophe, $, a backtick, % and a "%f" field code,
    // and a backslash. The entry must validate and its Exec must split back into that same single
    // argument.
    const std::vector<std::string> paths = {
        "/opt/Tarvo Studio/tarvostudio",
        "/home/zoé/\"q\"/it's/$HOME/`id`/100%/%f/back\\slash/app",
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        ASSERT_TRUE(platform::write_autostart_entry("tarvo-studio", "Tarvo Studio", p));
        auto [status, out] = validate(entry());
        EXPECT_EQ(status, 0) << out;
        EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("error"))) << out;
        EXPECT_EQ(exec_of(entry()), std::vector<std::string>{p});
        EXPECT_TRUE(autostart_enabled());
    }
}

// The Exec path does not have to match the running program. Hidden=true, or text with no entry
// group, counts as off.
TEST_F(AutostartTest, AnyStartableEntryCountsWhateverItsPath) {
    test::write_file(entry(), "[Desktop Entry]\nType=Application\nName=Tarvo Studio\nExec=/old/place/tarvostudio\n");
    EXPECT_TRUE(autostart_enabled());
    test::write_file(entry(), "[Desktop Entry]\nType=Application\nName=Tarvo Studio\nExec=/x\nHidden=true\n");
    EXPECT_FALSE(autostart_enabled());
    test::write_file(entry(), "not an entry");
    EXPECT_FALSE(autostart_enabled());
}

TEST_F(AutostartTest, InstallerHooks) {
    // on_installed_hook turns autostart on without setting the first-run flag, uninstalling turns
    // it off, and only on_first_run_hook sets the flag.
    EXPECT_FALSE(first_run_flag());
    on_installed_hook("1.7.1");
    EXPECT_TRUE(autostart_enabled());
    EXPECT_FALSE(first_run_flag());
    on_uninstall_hook("1.7.1");
    EXPECT_FALSE(autostart_enabled());
    on_first_run_hook("1.7.1");
    EXPECT_TRUE(first_run_flag());
}

TEST_F(AutostartTest, UnwritableFolderFailsQuietly) {
    // The autostart folder is a file: nothing can be written there (also as root).
    test::write_file(home() / ".config" / "autostart", "x");
    set_autostart(true);
    EXPECT_FALSE(autostart_enabled());
    // The direct writer reports the failure with false, and set_autostart above left autostart off
    // without failing.
    EXPECT_FALSE(platform::write_autostart_entry("tarvo-studio", "Tarvo Studio", "/bin/x"));
}

}  // namespace
}  // namespace tarvo
