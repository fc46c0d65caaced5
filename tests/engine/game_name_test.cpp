/*
 * Checks the game-name rules and the UTF-8 helpers behind them, each as a table of inputs and
 * expected strings.
 */
#include "engine/game_name.h"

#include <gtest/gtest.h>

#include "base/utf8_text.h"

namespace tarvo {
namespace {

// A library folder name wins. Next comes the trimmed title if it has at most 48 characters: é
// counts as one though it takes two bytes. Otherwise the file name loses its last extension but
// keeps a leading dot and "..". With no file name, the fixed fallback is used.
TEST(GameNameTest, NameComesFromLibraryFolderThenTitleThenStem) {
    const std::string t48(48, 'x'), t49(49, 'x');
    struct Case {
        std::string path, title, expected;
    };
    const Case cases[] = {
        {"/d/Steam/steamapps/common/Some Game/bin/game", "Title", "Some Game"},
        {"/d/STEAMAPPS/Common/Some Game", "Title", "Some Game"},  // the folder is the path's end
        {"/d/steamapps/common//game", "Title", "Title"},          // empty folder name
        {"/d/steamapps/common/", "Title", "Title"},
        {"/opt/game/title.exe", "\u3000 Title \t", "Title"},
        {"/opt/game/title.exe", " ", "title"},
        {"/opt/game/title.exe", t48, t48},
        {"/opt/game/title.exe", t49, "title"},
        {"/opt/game/title.exe", std::string(48, 'x').replace(0, 1, "é"), std::string(48, 'x').replace(0, 1, "é")},
        {"/opt/game/a.b.c", "", "a.b"},
        {"/opt/game/.hidden", "", ".hidden"},
        {"/opt/game/name.", "", "name"},
        {"/opt/game/..", "", ".."},
        {"/opt/game/Game", "", "Game"},
        {"/opt/game/", "", "Jeu"},
        {"", "", "Jeu"},
        {"/opt/g\xff/G\xffme.bin", "", "G\uFFFDme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " | " + c.title);
        EXPECT_EQ(game_name_from_path(c.path, c.title), c.expected);
    }
}

// An encoded surrogate gives one U+FFFD per byte, a sequence cut short gives a single one;
// utf8_length and utf8_prefix count code points, not bytes.
TEST(Utf8TextTest, LowerCasingRepairAndTrimming) {
    EXPECT_EQ(lower_utf8("ÉCRAN Ünï ΣΑΒ Ж"), "écran ünï σαβ ж");
    EXPECT_EQ(lower_utf8("A\xff" "B"), "a\uFFFDb");
    EXPECT_EQ(valid_utf8("\xe2\x82"), "\uFFFD");           // cut sequence
    EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // encoded surrogate
    EXPECT_EQ(valid_utf8("ok é 😀"), "ok é 😀");
    EXPECT_EQ(trim_unicode_space("\u00a0\u2003 x y\u3000\n"), "x y");
    EXPECT_EQ(trim_unicode_space(" \t "), "");
    EXPECT_EQ(utf8_length("é😀a"), 3u);
    EXPECT_EQ(utf8_prefix("é😀a", 2), "é😀");
}

}  // namespace
}  // namespace tarvo
