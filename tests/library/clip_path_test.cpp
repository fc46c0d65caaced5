/*
 * Tests the path and name helpers used by the clip list. `paths_equal` compares paths part by
 * part, without resolving or case folding. The file also checks `file_stem`, the `.mp4` check, the
 * lossy UTF-8 repair, `PathSet` lookups by path equality, and taking a clip's game from its entry
 * or its file name.
 */
#include "library/clip_path.h"
#include "base/utf8_text.h"

#include <gtest/gtest.h>

#include "library/library.h"

namespace tarvo {
namespace {

TEST(PathsEqualTest, ComparesComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Repeated slashes, "." parts and a trailing slash are ignored inside a path. The first part
    // keeps a path relative or absolute, and a leading "./" still differs from a bare name.
    const Case cases[] = {
        {"/home/a/Videos/x.mp4", "/home/a/Videos/x.mp4", true},
        {"/home/a//Videos/x.mp4", "/home/a/Videos/x.mp4", true},
        {"/home/a/./Videos/x.mp4", "/home/a/Videos/x.mp4", true},
        {"/home/a/Videos/", "/home/a/Videos", true},
        {"/home/a/Videos/.", "/home/a/Videos", true},
        {"//home/a", "/home/a", true},
        {"/home/a/Videos/X.mp4", "/home/a/Videos/x.mp4", false},
        {"/home/a\\Videos\\x.mp4", "/home/a/Videos/x.mp4", false},  // a backslash is a name character
        {"home/a", "/home/a", false},
        {"./a", "a", false},
        {"a/../b", "b", false},  // ".." is kept, nothing is resolved
        {"", "/", false},
        {"", "", true},
    };
    // Each pair is tested both ways round, so equality must be symmetric.
    for (const Case& c : cases) {
        EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(FileStemTest, DropsTheLastExtension) {
    struct Case {
        const char* path;
        const char* stem;
    };
    // Only the last extension is dropped. A name that starts with a dot, such as ".mp4", is kept
    // whole. A trailing dot is dropped, and a trailing slash gives the folder's name. Bytes that
    // are not UTF-8 are repaired in the stem.
    const Case cases[] = {
        {"/v/Skarnel 2024-05-01 21-14-03.mp4", "Skarnel 2024-05-01 21-14-03"},
        {"/v/a.b.mp4", "a.b"},
        {"/v/.mp4", ".mp4"},
        {"/v/a.", "a"},
        {"/v/noext", "noext"},
        {"/v/dir/", "dir"},
        {"/v/..", ".."},
        {"/", ""},
        {"", ""},
        {"/v/\xFF.mp4", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
}

// The name must end in ".mp4" in any case and have something before it, so ".mp4" and "mp4" fail.
TEST(Mp4ExtensionTest, ExactlyMp4InAnyCase) {
    EXPECT_TRUE(has_mp4_extension("a.mp4"));
    EXPECT_TRUE(has_mp4_extension("B.MP4"));
    EXPECT_TRUE(has_mp4_extension("x.y.Mp4"));
    EXPECT_FALSE(has_mp4_extension(".mp4"));
    EXPECT_FALSE(has_mp4_extension("c.mov"));
    EXPECT_FALSE(has_mp4_extension("d.mp4.part"));
    EXPECT_FALSE(has_mp4_extension("e.mp44"));
    EXPECT_FALSE(has_mp4_extension("mp4"));
}

// An invalid lead byte, each byte of an encoded surrogate and each byte of an overlong form gives
// its own U+FFFD. A sequence that is only truncated gives one.
TEST(LossyUtf8Test, ReplacesEachBrokenSequenceOnce) {
    EXPECT_EQ(valid_utf8("Vidéos ✓ 😀"), "Vidéos ✓ 😀");
    EXPECT_EQ(valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(valid_utf8("a\xE2\x9C" "b"), "a\xEF\xBF\xBD" "b");          // truncated three-byte sequence
    EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // encoded surrogate
    EXPECT_EQ(valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");            // overlong
    EXPECT_EQ(valid_utf8("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

TEST(PathSetTest, LooksUpByPathEquality) {
    PathSet set;
    set.add("/v/a.mp4");
    // The same path in another spelling is not stored twice: one `remove`, spelled with a trailing
    // slash, empties the set.
    set.add("/v//a.mp4");
    EXPECT_TRUE(set.contains("/v/./a.mp4"));
    EXPECT_FALSE(set.contains("/v/A.mp4"));
    set.remove("/v/a.mp4/");
    EXPECT_TRUE(set.empty());
}

// The game is the text before the stem's last two space-separated pieces. Each of those pieces is
// at least eight characters of digits and hyphens. A double space leaves "A " with its trailing
// space. A third piece, a piece too short, a colon or too few pieces give an empty game. A
// non-empty game on the entry is used instead of the file name.
TEST(ClipGameNameTest, TakesTheGameFromTheEntryOrTheFileName) {
    struct Case {
        const char* path;
        const char* game;
        const char* expected;
    };
    const Case cases[] = {
        {"/v/Skarnel 2024-05-01 21-14-03.mp4", "", "Skarnel"},
        {"/v/Space Race 2 2024-05-01 21-14-03.mp4", "", "Space Race 2"},
        {"/v/Skarnel 2024-05-01 21-14-03 (extrait).mp4", "", ""},
        {"/v/clip.mp4", "", ""},
        {"/v/A 12345678 87654321.mp4", "", "A"},
        {"/v/A  2024-05-01 21-14-03.mp4", "", "A "},
        {"/v/2024-05-01 21-14-03.mp4", "", ""},           // two pieces only
        {"/v/A 1234567 21-14-03.mp4", "", ""},            // a piece shorter than 8
        {"/v/A 2024-05-01 21:14:03.mp4", "", ""},          // other characters
        {"/v/Skarnel 2024-05-01 21-14-03.mp4", "Autre", "Autre"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        Entry e = blank_entry(c.path);
        e.game = c.game;
        EXPECT_EQ(clip_game_name(e), c.expected) << c.path;
    }
}

}  // namespace
}  // namespace tarvo
