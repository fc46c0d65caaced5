/*
 * Checks how a program path given to Wine becomes a Linux path, and how the program is picked out
 * of a Wine command line. The first test builds a prefix with drive links in a temporary directory
 * and compares wine_unix_path against expected paths for drive letters, a missing drive link, an
 * unknown prefix and relative paths. The second test feeds argument lists to wine_program and
 * names to is_wine_loader.
 */
#include "platform/linux/wine_exe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/testkit.h"

namespace tarvo::platform {
namespace {

TEST(WineExeTest, WindowsPathsBecomeLinuxPaths) {
    test::TempDir tmp;
    const std::string prefix = (tmp / "pfx").string();
    std::filesystem::create_directories(tmp / "pfx/dosdevices");
    std::filesystem::create_directories(tmp / "pfx/drive_c");
    // The c: link is relative, so C: paths are expected under the prefix's drive_c. The d: link
    // points outside the prefix, and only the text of its target shapes the expected path.
    std::filesystem::create_directory_symlink("../drive_c", tmp / "pfx/dosdevices/c:");
    std::filesystem::create_directory_symlink("/mnt/games", tmp / "pfx/dosdevices/d:");

    struct Case {
        std::string windows, prefix, cwd, expected;
    };
    const Case cases[] = {
        {"Z:\\home\\u\\Steam\\steamapps\\common\\Game\\Game.exe", "", "",
         "/home/u/Steam/steamapps/common/Game/Game.exe"},
        {"z:/opt/g.exe", prefix, "", "/opt/g.exe"},
        {"C:\\Program Files\\Epic Games\\T\\t.exe", prefix, "", prefix + "/drive_c/Program Files/Epic Games/T/t.exe"},
        {"D:\\Game\\g.exe", prefix, "", "/mnt/games/Game/g.exe"},
        {"E:\\g.exe", prefix, "", prefix + "/dosdevices/e:/g.exe"},  // no such drive link
        {"C:\\g.exe", "", "", "C:/g.exe"},                             // prefix unknown
        {"/opt/game/g.exe", prefix, "/work", "/opt/game/g.exe"},
        {"bin\\g.exe", prefix, "/work/game", "/work/game/bin/g.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windows);
        EXPECT_EQ(wine_unix_path(c.windows, c.prefix, c.cwd), c.expected);
    }
}

TEST(WineExeTest, ProgramIsTheFirstArgumentEndingInExe) {
    auto p = wine_program({"Z:\\opt\\Skarnel\\Skarnel.EXE", "-windowed"}, "", "");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "Skarnel.EXE");
    EXPECT_EQ(p->path, "/opt/Skarnel/Skarnel.EXE");

    // With a loader first, the first argument ending in .exe wins: a.exe, not the later b.exe.
    p = wine_program({"/usr/bin/wine64", "C:\\Games\\a.exe", "b.exe"}, "", "/tmp");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "a.exe");

    // Neither a list with no .exe argument nor an empty list gives a program.
    EXPECT_FALSE(wine_program({"/usr/bin/wineserver", "-p"}, "", ""));
    EXPECT_FALSE(wine_program({}, "", ""));
    EXPECT_TRUE(is_wine_loader("wine64-preloader"));
    EXPECT_FALSE(is_wine_loader("wineserver"));
}

}  // namespace
}  // namespace tarvo::platform
