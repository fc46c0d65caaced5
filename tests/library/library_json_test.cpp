/*
 * Checks the library file's JSON reader and writer. parse_library takes the whole text and gives
 * back either every Entry or nothing, so one bad value anywhere refuses the file. The cases list
 * what is accepted (known keys in any order, unknown keys of any shape, a positional array form,
 * escapes) and what is refused. library_text writes entries back as indented JSON with all seven
 * keys in field order, and its output must read back into the same entries.
 */
#include "library/library_json.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

struct ReadCase {
    const char* name;
    std::string text;
    std::optional<std::vector<Entry>> expected;  // nothing: the whole file is unreadable
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Builds an Entry in field order: path, title, trigger, clip id, url, game, then the engine mark,
// which is false unless given.
Entry full(std::string path, std::string title, std::string trigger, int64_t id, std::string url, std::string game,
           bool engine_clip = false) {
    return Entry{std::move(path), std::move(title), std::move(trigger), id, std::move(url), std::move(game), engine_clip};
}

// Expected value for texts holding a valid but empty array, as opposed to nullopt for a refused
// text.
const std::vector<Entry> kNone{};

class LibraryReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(LibraryReadTest, ReadsOrRefusesTheWholeText) {
    const ReadCase& c = GetParam();
    EXPECT_EQ(parse_library(c.text), c.expected);
}

// Keys left out take the Entry defaults (empty text, id 0, mark false), but a key present with the
// wrong kind, null included, refuses the file. clip_id must be a plain integer within int64, so
// 12.0, 1e3 and values just outside that range are refused. Any repeated key is refused, even an
// unknown one. Otherwise unknown keys are skipped with their nested values, so a nested 'path' is
// not read. The array form takes up to seven items by position, the seventh a boolean, and []
// gives a blank Entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryReadTest,
    ::testing::Values(
        ReadCase{"empty_array", "[]", kNone},
        ReadCase{"blanks_around", " \t\r\n[ \n ] \r\n\t", kNone},
        ReadCase{"full_object",
                 R"([{"path":"/v/a.mp4","title":"T","trigger":"kill","clip_id":42,"url":"https://x/c/42","game":"Skarnel"}])",
                 std::vector{full("/v/a.mp4", "T", "kill", 42, "https://x/c/42", "Skarnel")}},
        ReadCase{"engine_clip",
                 R"([{"path":"a","engine_clip":true},{"path":"b","engine_clip":false},{"engine_clip":true,"game":"G"}])",
                 std::vector{full("a", "", "", 0, "", "", true), full("b", "", "", 0, "", ""),
                             full("", "", "", 0, "", "G", true)}},
        // Written before the library told the engine's clips apart: their origin is unknown.
        ReadCase{"older_file_without_engine_clip",
                 "[\n  {\n    \"path\": \"/v/a.mp4\",\n    \"title\": \"\",\n    \"trigger\": \"hotkey\",\n"
                 "    \"clip_id\": 0,\n    \"url\": \"\",\n    \"game\": \"Skarnel\"\n  }\n]",
                 std::vector{full("/v/a.mp4", "", "hotkey", 0, "", "Skarnel")}},
        ReadCase{"engine_clip_null", R"([{"path":"p","engine_clip":null}])", std::nullopt},
        ReadCase{"engine_clip_number", R"([{"path":"p","engine_clip":1}])", std::nullopt},
        ReadCase{"engine_clip_string", R"([{"path":"p","engine_clip":"true"}])", std::nullopt},
        ReadCase{"boolean_in_a_text", R"([{"path":true}])", std::nullopt},
        ReadCase{"duplicate_engine_clip", R"([{"engine_clip":true,"engine_clip":false}])", std::nullopt},
        ReadCase{"keys_in_any_order", R"([{"game":"G","clip_id":-7,"path":"p"}])", std::vector{full("p", "", "", -7, "", "G")}},
        ReadCase{"only_path", R"([{"path":"/v/a.mp4"}])", std::vector{full("/v/a.mp4", "", "", 0, "", "")}},
        ReadCase{"empty_object", "[{}]", std::vector{Entry{}}},
        ReadCase{"unknown_keys_skipped",
                 R"([{"note":1,"path":"p","extra":{"a":[1,{"b":null}],"path":"q"},"n":null,"f":1.5,"b":true}])",
                 std::vector{full("p", "", "", 0, "", "")}},
        ReadCase{"escapes_and_utf8", R"([{"path":"C:\\Users\\é\n\u0041"}])", std::vector{full("C:\\Users\\é\nA", "", "", 0, "", "")}},
        ReadCase{"array_form", R"([["p","t","hotkey",5,"u","g"],["q"],[],["r","","",0,"","",true]])",
                 std::vector{full("p", "t", "hotkey", 5, "u", "g"), full("q", "", "", 0, "", ""), Entry{},
                             full("r", "", "", 0, "", "", true)}},
        ReadCase{"largest_id", R"([{"clip_id":9223372036854775807},{"clip_id":-9223372036854775808}])",
                 std::vector{full("", "", "", INT64_MAX, "", ""), full("", "", "", INT64_MIN, "", "")}},
        ReadCase{"id_null", R"([{"path":"p","clip_id":null}])", std::nullopt},
        ReadCase{"id_string", R"([{"clip_id":"5"}])", std::nullopt},
        ReadCase{"id_fraction", R"([{"clip_id":12.5}])", std::nullopt},
        ReadCase{"id_whole_fraction", R"([{"clip_id":12.0}])", std::nullopt},
        ReadCase{"id_exponent", R"([{"clip_id":1e3}])", std::nullopt},
        ReadCase{"id_above_range", R"([{"clip_id":9223372036854775808}])", std::nullopt},
        ReadCase{"id_below_range", R"([{"clip_id":-9223372036854775809}])", std::nullopt},
        ReadCase{"text_null", R"([{"title":null}])", std::nullopt},
        ReadCase{"text_number", R"([{"path":5}])", std::nullopt},
        ReadCase{"text_object", R"([{"game":{}}])", std::nullopt},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF[]", std::nullopt},
        ReadCase{"text_after_array", "[] x", std::nullopt},
        ReadCase{"second_array", "[][]", std::nullopt},
        ReadCase{"duplicate_key", R"([{"path":"a","path":"a"}])", std::nullopt},
        ReadCase{"duplicate_unknown_key", R"([{"note":1,"note":2}])", std::nullopt},
        ReadCase{"array_form_too_long", R"([["p","t","hotkey",5,"u","g",true,"x"]])", std::nullopt},
        ReadCase{"array_form_engine_clip_text", R"([["p","t","hotkey",5,"u","g","x"]])", std::nullopt},
        ReadCase{"array_form_wrong_kind", R"([["p","t","hotkey","5"]])", std::nullopt},
        ReadCase{"array_form_null", R"([[null]])", std::nullopt},
        ReadCase{"element_string", R"(["p"])", std::nullopt},
        ReadCase{"element_null", "[null]", std::nullopt},
        ReadCase{"top_object", R"({"path":"p"})", std::nullopt},
        ReadCase{"top_null", "null", std::nullopt},
        ReadCase{"empty_text", "", std::nullopt},
        ReadCase{"blank_text", "  \n", std::nullopt},
        ReadCase{"truncated", R"([{"path":"p"})", std::nullopt},
        ReadCase{"invalid_utf8", "[{\"path\":\"\xC3\x28\"}]", std::nullopt},
        ReadCase{"lone_surrogate_escape", R"([{"path":"\ud800"}])", std::nullopt},
        ReadCase{"comment", "[/* c */]", std::nullopt},
        ReadCase{"trailing_comma", R"([{"path":"p"},])", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty list is written as the bare two characters, without the indented layout used for
// entries.
TEST(LibraryWriteTest, EmptyLibraryIsTwoCharacters) { EXPECT_EQ(library_text({}), "[]"); }

TEST(LibraryWriteTest, WritesEverySevenKeysInFieldOrderWithoutFinalLineBreak) {
    std::vector<Entry> entries{full("C:\\Users\\a\\x.mp4", "Clip auto · 2 kills", "kill", -3, "https://o/c/1", "Sk\"a", true),
                               full("/v/é\t\x01.mp4", "", "", 0, "", "")};
    const std::string expected =
        "[\n"
        "  {\n"
        "    \"path\": \"C:\\\\Users\\\\a\\\\x.mp4\",\n"
        "    \"title\": \"Clip auto · 2 kills\",\n"
        "    \"trigger\": \"kill\",\n"
        "    \"clip_id\": -3,\n"
        "    \"url\": \"https://o/c/1\",\n"
        "    \"game\": \"Sk\\\"a\",\n"
        "    \"engine_clip\": true\n"
        "  },\n"
        "  {\n"
        "    \"path\": \"/v/é\\t\\u0001.mp4\",\n"
        "    \"title\": \"\",\n"
        "    \"trigger\": \"\",\n"
        "    \"clip_id\": 0,\n"
        "    \"url\": \"\",\n"
        "    \"game\": \"\",\n"
        "    \"engine_clip\": false\n"
        "  }\n"
        "]";
    // ASSERT, so the round trip below only runs on the exact expected text.
    ASSERT_EQ(library_text(entries), expected);
    EXPECT_EQ(parse_library(expected), entries);
}

TEST(LibraryWriteTest, TextThatIsNotUtf8CannotBeWritten) {
    // The whole list is refused when any field is not valid UTF-8: a lone 0xFF byte in a path, or
    // a lead byte with no continuation byte in a title.
    EXPECT_EQ(library_text({full("/v/\xFF.mp4", "", "", 0, "", "")}), std::nullopt);
    EXPECT_EQ(library_text({full("/v/a.mp4", "\xC3", "", 0, "", "")}), std::nullopt);
}

}  // namespace
}  // namespace tarvo
