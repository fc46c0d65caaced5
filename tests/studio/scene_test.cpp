/*
 * Tests the scene settings model. It covers reading from JSON text (`parse_scene_json`) and from a
 * parsed value (`scene_from_value`), clamping with `sanitize_scene`, writing with
 * `scene_file_text` and `scene_to_value`, and `SceneStore`. Table-driven cases pair an input with
 * the expected `optional<Scene>`, where `nullopt` means the input is refused. The `SceneStore`
 * tests show it loading the file from its directory once, sanitising it, writing only when the
 * sanitised scene differs, and leaving the old file whole when a write fails.
 */
#include "studio/scene.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Reads in binary mode so the writer's exact bytes are compared, with no newline translation.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file with exactly these bytes.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A default scene with one change applied, which keeps each expected value down to the fields that
// differ.
Scene with(std::function<void(Scene&)> change) {
    Scene s = scene_default();
    change(s);
    return s;
}

// The table shows the reading rules. The top level must be an object or an array, with only
// whitespace around it and no BOM. Object keys match case-sensitively after unescaping, a
// duplicate key refuses the whole text, and unknown keys are skipped at any depth but must still
// be valid JSON. Types are strict: no null, booleans only as true or false, and `soon_until` only
// as an integer within int64, with no fraction or exponent. An array fills fields in order, up to
// 16 values. Invalid UTF-8 is refused.
TEST(SceneReader, AcceptsAndRefusesByTheReadingRules) {
    struct Case {
        std::string text;
        std::optional<Scene> expected;
    };
    const std::vector<Case> cases = {
        {"{}", scene_default()},
        {" \t\r\n{}\n ", scene_default()},
        {R"({"scene":"desk","cam_on":true,"soon_until":1700000000,"title":"Salut"})",
         with([](Scene& s) { s.scene = "desk"; s.cam_on = true; s.soon_until = 1700000000; s.title = "Salut"; })},
        {R"({"soon_until":-9223372036854775808})", with([](Scene& s) { s.soon_until = INT64_MIN; })},
        {R"({"soon_until":9223372036854775807})", with([](Scene& s) { s.soon_until = INT64_MAX; })},
        {R"({"soon_until":9223372036854775808})", std::nullopt},
        {R"({"soon_until":1.5})", std::nullopt},
        {R"({"soon_until":1e3})", std::nullopt},
        {R"({"soon_until":"5"})", std::nullopt},
        {R"({"cam_on":1,"scene":"desk"})", std::nullopt},
        {R"({"chat":null})", std::nullopt},
        {R"({"title":null})", std::nullopt},
        {R"({"title":7})", std::nullopt},
        {R"({"scene":"desk","scene":"desk"})", std::nullopt},
        {R"({"other":{"deep":[1,{"x":null}]},"feed":false})", with([](Scene& s) { s.feed = false; })},
        {R"({"other":[1,}})", std::nullopt},
        {R"({"Scene":"desk"})", scene_default()},
        {R"({"sc\u0065ne":"desk"})", with([](Scene& s) { s.scene = "desk"; })},
        {"{} x", std::nullopt},
        {"{}{}", std::nullopt},
        {"\xEF\xBB\xBF{}", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
        {"\"game\"", std::nullopt},
        {"5", std::nullopt},
        {R"(["desk"])", with([](Scene& s) { s.scene = "desk"; })},
        {"[]", scene_default()},
        {R"(["desk","sobre","l",true,"cam","Cam",true,true,false,true,true,true,false,false,"T",5])",
         Scene{"desk", "sobre", "l", true, "cam", "Cam", true, true, false, true, true, true, false, false, "T", 5}},
        {R"(["desk","sobre","l",true,"cam","Cam",true,true,false,true,true,true,false,false,"T",5,0])", std::nullopt},
        {R"([1])", std::nullopt},
        {"{\"title\":\"\xC3\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        // Printing the input names the failing case.
        EXPECT_EQ(parse_scene_json(c.text), c.expected) << c.text;
    }
}

// A value that is already parsed follows the same rules. A default-constructed (null) json is
// refused, and so is a 0 given for a boolean field.
TEST(SceneReader, PageValueFollowsTheSameRules) {
    EXPECT_EQ(scene_from_value(json::parse(R"({"scene":"pause","extra":1})")),
              with([](Scene& s) { s.scene = "pause"; }));
    EXPECT_FALSE(scene_from_value(json()).has_value());
    EXPECT_FALSE(scene_from_value(json::parse(R"({"soon_until":1.5})")).has_value());
    EXPECT_FALSE(scene_from_value(json::parse(R"({"chat":null})")).has_value());
    EXPECT_FALSE(scene_from_value(json::parse(R"({"cam_flip":0})")).has_value());
    EXPECT_EQ(scene_from_value(json::array({"desk"})), with([](Scene& s) { s.scene = "desk"; }));
}

// From these cases: scene, size and theme must match a known value exactly (case and trailing
// space count), otherwise they fall back to the default, and a negative `soon_until` falls back to
// the default too. Titles lose their control characters and are then cut to 40 characters, counted
// in code points. `cam_name` keeps its tab and is cut to 80 characters. `cam` is not cut at all.
TEST(SceneSanitiser, KeepsKnownValuesAndCutsTexts) {
    struct Case {
        Scene in;
        Scene out;
    };
    // "ab", a tab, "cd", U+0085 (two bytes) and 41 x make 45 characters. Dropping the two controls
    // leaves 43, and the cut to 40 leaves "abcd" plus 36 x.
    const std::string tab_title = "ab\tcd\xC2\x85" + std::string(41, 'x');  // 45 characters, 2 controls
    const std::string accents(41 * 2, 'x');
    std::string e41;
    // é takes two bytes, so 41 é is 82 bytes. The cut to 40 characters must leave 80 bytes and
    // must not split a character.
    for (int i = 0; i < 41; ++i) e41 += "\xC3\xA9";
    std::string e40;
    for (int i = 0; i < 40; ++i) e40 += "\xC3\xA9";
    const std::vector<Case> cases = {
        {with([](Scene& s) { s.scene = "Game"; s.size = "M"; s.theme = ""; s.soon_until = -5; }), scene_default()},
        {with([](Scene& s) { s.scene = "pause"; s.size = "l"; s.theme = "sobre"; }),
         with([](Scene& s) { s.scene = "pause"; s.size = "l"; s.theme = "sobre"; })},
        {with([](Scene& s) { s.size = "ss"; s.theme = "Sobre"; s.scene = "soon "; }), scene_default()},
        {with([&](Scene& s) { s.title = tab_title; }), with([](Scene& s) { s.title = "abcd" + std::string(36, 'x'); })},
        {with([&](Scene& s) { s.title = e41; }), with([&](Scene& s) { s.title = e40; })},
        {with([](Scene& s) { s.title = "  x\x7F\x01 "; }), with([](Scene& s) { s.title = "  x "; })},
        {with([](Scene& s) { s.cam_name = "a\tb" + std::string(90, 'c'); }),
         with([](Scene& s) { s.cam_name = "a\tb" + std::string(77, 'c'); })},
        {with([](Scene& s) { s.cam = std::string(300, 'z'); }), with([](Scene& s) { s.cam = std::string(300, 'z'); })},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_scene(c.in), c.out) << c.in.title << " " << c.in.scene;
    }
    EXPECT_EQ(e40.size(), 80u);
}

TEST(SceneWriter, WritesTheExactFileAndReadsItBack) {
    Scene s = with([](Scene& s) {
        s.scene = "soon";
        s.cam = "/dev/v4l/by-id/usb-cam";
        s.title = "Dit \"salut\" \\ été\x01\n";
        s.soon_until = 1700000000;
        s.hub_yt = true;
    });
    const std::string expected =
        "{\n"
        "  \"scene\": \"soon\",\n"
        "  \"theme\": \"skarnel\",\n"
        "  \"size\": \"m\",\n"
        "  \"cam_on\": false,\n"
        "  \"cam\": \"/dev/v4l/by-id/usb-cam\",\n"
        "  \"cam_name\": \"\",\n"
        "  \"cam_flip\": false,\n"
        "  \"cam_mirror\": false,\n"
        "  \"chat\": true,\n"
        "  \"hub_tarvo\": false,\n"
        "  \"hub_yt\": true,\n"
        "  \"hub_ig\": false,\n"
        "  \"alerts\": true,\n"
        "  \"feed\": true,\n"
        "  \"title\": \"Dit \\\"salut\\\" \\\\ été\\u0001\\n\",\n"
        "  \"soon_until\": 1700000000\n"
        "}";
    EXPECT_EQ(scene_file_text(s), expected);
    // Reading back what was written must give the same scene, escapes included.
    EXPECT_EQ(parse_scene_json(scene_file_text(s)), s);

    // The parsed-value form carries the same 16 fields and reads back to the same scene.
    const json v = scene_to_value(s);
    EXPECT_EQ(v.size(), 16u);
    EXPECT_EQ(v["soon_until"], 1700000000);
    EXPECT_EQ(v["hub_yt"], true);
    EXPECT_EQ(scene_from_value(v), s);
}

// The store is given a function that returns the temporary directory, and `scene.json` inside that
// directory is its file.
class SceneStoreTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path file() const { return dir.path() / "scene.json"; }
    SceneStore store{[this] { return dir.path(); }};
};

TEST_F(SceneStoreTest, MissingFileGivesDefaultsAndAnEqualSetWritesNothing) {
    EXPECT_EQ(store.get(), scene_default());
    EXPECT_FALSE(fs::exists(file()));
    // Neither an equal scene nor one that sanitises to the default counts as a change, so no file
    // is created.
    store.set(scene_default());
    store.set(with([](Scene& s) { s.size = "XL"; }));  // sanitised to the default
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(store.kill_feed_wanted());
}

TEST_F(SceneStoreTest, UnreadableFileGivesDefaultsAndIsLeftUntilAChange) {
    // Valid JSON that breaks a type rule (`cam_on` given as 1), so the whole file is refused.
    const std::string text = R"({"scene":"desk","cam_on":1})";
    write_file(file(), text);
    EXPECT_EQ(store.get(), scene_default());
    EXPECT_TRUE(store.kill_feed_wanted());
    // A refused file is kept byte for byte until a real change replaces it.
    EXPECT_EQ(read_file(file()), text);
    store.set(with([](Scene& s) { s.scene = "pause"; }));
    EXPECT_EQ(read_file(file()), scene_file_text(with([](Scene& s) { s.scene = "pause"; })));
    EXPECT_FALSE(store.kill_feed_wanted());
}

TEST_F(SceneStoreTest, LoadsOnceSanitisesAndDropsUnknownKeysOnTheNextWrite) {
    // The adjacent literals put a JSON `\t` escape into the title, so after parsing the title
    // holds a real tab, which the sanitiser then removes.
    write_file(file(), R"({"scene":"desk","title":"  a)" "\\t" R"(b  ","extra":[1,2]})");
    EXPECT_EQ(store.get(), with([](Scene& s) { s.scene = "desk"; s.title = "  ab  "; }));
    // The store read the file once, so later edits on disk are not picked up.
    write_file(file(), R"({"scene":"soon"})");  // a change by hand is not seen
    EXPECT_EQ(store.get().scene, "desk");
    store.set(with([](Scene& s) { s.scene = "game"; s.feed = false; }));
    const std::string written = read_file(file());
    EXPECT_EQ(written.find("extra"), std::string::npos);
    EXPECT_EQ(parse_scene_json(written), store.get());
    EXPECT_FALSE(store.kill_feed_wanted());
    // The write goes through a `scene.json.tmp` sibling, which is gone once the write succeeds.
    EXPECT_FALSE(fs::exists(dir.path() / "scene.json.tmp"));
}

TEST_F(SceneStoreTest, ATitleCutToTheStoredOneIsNoChange) {
    store.set(with([](Scene& s) { s.title = std::string(40, 't'); }));
    ASSERT_TRUE(fs::exists(file()));
    // With the file removed, any later write would make it appear again.
    fs::remove(file());
    // 41 t is cut back to the stored 40 t, which is no change, so nothing is written.
    store.set(with([](Scene& s) { s.title = std::string(41, 't'); }));
    EXPECT_FALSE(fs::exists(file()));
    store.set(with([](Scene& s) { s.title = std::string(50, 'u'); }));
    EXPECT_EQ(store.get().title, std::string(40, 'u'));
}

TEST_F(SceneStoreTest, AFailedWriteKeepsTheSceneInMemoryAndTheOldFile) {
    write_file(file(), scene_file_text(scene_default()));
    ASSERT_EQ(store.get(), scene_default());
    // A directory in place of the temporary file makes the write fail before `scene.json` is
    // touched.
    fs::create_directory(dir.path() / "scene.json.tmp");  // the temporary sibling cannot be made
    store.set(with([](Scene& s) { s.scene = "desk"; }));
    // The new scene is still served from memory even though the write failed.
    EXPECT_EQ(store.get().scene, "desk");
    EXPECT_EQ(read_file(file()), scene_file_text(scene_default())) << "the old file stays whole";
}

}  // namespace
}  // namespace tarvo
