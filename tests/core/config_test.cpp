/*
 * Checks how the configuration file is read and written. save_config writes a fixed JSON layout
 * with owner-only permissions and leaves no config.tmp behind. parse_config accepts only strictly
 * typed JSON, either an object or a positional array. load_config returns the defaults for any
 * text it cannot read and leaves that file in place; the next save copies it aside as
 * config.json.bad and logs one line. The token and obs_password are written only in protected
 * form. Several tests switch the platform key store and set it back to SecretService before they
 * end, because that setting is shared with later tests.
 */
#include "core/config.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/data_protection.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The exact bytes save_config is expected to produce for default_config(). It has a two-space
// indent, one field per line and no final newline. The token is an empty string, and obs_port and
// obs_password are null. The key order here is also the order a positional array fills the fields
// in.
const char* const kDefaultFile =
    "{\n"
    "  \"token\": \"\",\n"
    "  \"steamid\": \"\",\n"
    "  \"name\": \"\",\n"
    "  \"hotkey\": \"F9\",\n"
    "  \"auto_kill\": true,\n"
    "  \"obs_port\": null,\n"
    "  \"obs_password\": null,\n"
    "  \"game_process\": \"skarnel\",\n"
    "  \"initialized\": false,\n"
    "  \"engine\": \"auto\",\n"
    "  \"mic\": true,\n"
    "  \"fps\": 60,\n"
    "  \"bitrate_kbps\": 10000,\n"
    "  \"max_height\": 1080,\n"
    "  \"clip_seconds\": 30,\n"
    "  \"perf\": \"max\",\n"
    "  \"overlay\": true,\n"
    "  \"auto_upload\": true,\n"
    "  \"stream_quality\": \"720p60\",\n"
    "  \"stream_delay\": 0,\n"
    "  \"share_sessions\": false,\n"
    "  \"reminders\": true\n"
    "}";

// Keeps only the permission and special bits of st_mode, so tests can compare against plain octal
// modes. For example, a regular file reported as 0100600 gives 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Counts non-overlapping occurrences of part in text, not lines. The search resumes just past each
// match, so "aa" in "aaaa" counts 2.
int count_lines_with(const std::string& text, const std::string& part) {
    int n = 0;
    size_t pos = 0;
    while ((pos = text.find(part, pos)) != std::string::npos) {
        ++n;
        pos += part.size();
    }
    return n;
}

// config_json and log_file name the paths inside data() where the tests expect the program's
// files.
class ConfigFileTest : public test::TempHomeTest {
protected:
    fs::path config_json() const { return data() / "config.json"; }
    fs::path log_file() const { return data() / "tarvostudio.log"; }
};

// Saving the defaults must produce kDefaultFile byte for byte, with mode 0600 and no leftover
// config.tmp. The last check closes the round trip from the text back to the record.
TEST_F(ConfigFileTest, DefaultsAreWrittenByteForByteWithOwnerOnlyMode) {
    save_config(default_config());
    EXPECT_EQ(read_file(config_json()), kDefaultFile);
    EXPECT_EQ(mode_of(config_json()), 0600u);
    EXPECT_FALSE(fs::exists(data() / "config.tmp"));
    EXPECT_EQ(parse_config(kDefaultFile), default_config());
}

TEST_F(ConfigFileTest, MissingFileGivesDefaultsAndNoBadCopy) {
    EXPECT_EQ(load_config(), default_config());
    save_config(default_config());
    EXPECT_FALSE(fs::exists(data() / "config.json.bad"));
    EXPECT_FALSE(fs::exists(log_file()));
}

// One input that must be rejected. what labels the case in SCOPED_TRACE, and text is written to
// config.json unchanged.
struct InvalidCase {
    const char* what;
    std::string text;
};

// Each text discards the whole file: defaults, and the first save keeps the
// unreadable file aside once, with one log line.
TEST_F(ConfigFileTest, InvalidTextsGiveDefaultsAndAreKeptAsBad) {
    // Integers must be plain, non-negative and in range, with no fraction, exponent or -0;
    // 4294967296 is 2^32, one past the u32 maximum. Types must match exactly, and null is refused
    // for token. A field key may not appear twice. The JSON must be strict and valid UTF-8, and
    // the top level must be an object or an array of at most the record's 22 fields (the long case
    // has 23).
    const std::vector<InvalidCase> cases = {
        {"fps as a string", R"({"token": "keep", "fps": "60"})"},
        {"obs_port above u16", R"({"obs_port": 70000})"},
        {"negative u32", R"({"clip_seconds": -5})"},
        {"negative zero u32", R"({"clip_seconds": -0})"},
        {"fractional u32", R"({"clip_seconds": 30.0})"},
        {"exponent u32", R"({"clip_seconds": 3e1})"},
        {"u32 overflow", R"({"bitrate_kbps": 4294967296})"},
        {"token null", R"({"token": null})"},
        {"bool as number", R"({"mic": 1})"},
        {"obs_password as number", R"({"obs_password": 5})"},
        {"object for a field", R"({"hotkey": {"k": "F9"}})"},
        {"array for a field", R"({"fps": [60]})"},
        {"field key twice", R"({"fps": 60, "fps": 60})"},
        {"text after the value", R"({"fps": 60} x)"},
        {"second value", R"({} {})"},
        {"leading byte-order mark", "\xEF\xBB\xBF{\"fps\": 60}"},
        {"comment", "{\"fps\": 60 /* c */}"},
        {"trailing comma", R"({"fps": 60,})"},
        {"single quotes", R"({'fps': 60})"},
        {"a bare string", R"("config")"},
        {"a bare number", "60"},
        {"null", "null"},
        {"empty file", ""},
        {"only white space", " \n"},
        {"array longer than the record",
         R"(["","","","F9",true,null,null,"skarnel",false,"auto",true,60,10000,1080,30,"max",true,true,"720p60",0,false,true,1])"},
        {"array element of a wrong type", R"(["", "", "", 9])"},
        {"invalid UTF-8 in a string", "{\"name\": \"\xC3\x28\"}"},
        {"overlong UTF-8", "{\"name\": \"\xC0\xAF\"}"},
        {"lone surrogate escape", R"({"name": "\ud800"})"},
        {"control character in a string", "{\"name\": \"a\tb\"}"},
        {"byte outside a string", "{\"fps\": 60}\xFF"},
        {"unterminated", R"({"fps": 60)"},
    };
    // Each case is checked twice: first directly against parse_config, then through the file and
    // the load/save cycle.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(parse_config(c.text).has_value());

        // Clearing the previous case's .bad copy and log keeps the cases independent, so the count
        // of 1 below refers to this case alone.
        fs::remove(data() / "config.json.bad");
        fs::remove(log_file());
        write_file(config_json(), c.text);
        // Loading returns the defaults and must not rewrite or rename the unreadable file.
        EXPECT_EQ(load_config(), default_config());
        EXPECT_EQ(read_file(config_json()), c.text) << "loading leaves the file alone";
        Config next = default_config();
        // initialized = true makes the saved record differ from the defaults. The check that
        // config.json then parses to next therefore proves the save replaced the file.
        next.initialized = true;
        save_config(next);
        // The unreadable text is copied aside byte for byte with the same owner-only mode before
        // config.json is replaced.
        EXPECT_EQ(read_file(data() / "config.json.bad"), c.text);
        EXPECT_EQ(mode_of(data() / "config.json.bad"), 0600u);
        EXPECT_EQ(parse_config(read_file(config_json())), next);
        const std::string log = read_file(log_file());
        // Exactly one log line naming the .bad path is expected for this case.
        EXPECT_EQ(count_lines_with(log, "Réglages illisibles : copie gardée dans " + (data() / "config.json.bad").string()), 1)
            << log;

        // Kept once: the next save replaces nothing more.
        fs::remove(data() / "config.json.bad");
        save_config(next);
        // No new .bad copy appears, because the unreadable state was used up by the first save.
        EXPECT_FALSE(fs::exists(data() / "config.json.bad"));
    }
}

// The .bad copy applies only to the file load_config found unreadable. If that file is gone before
// the first save, nothing is copied, and the second save finds a file the program wrote itself.
TEST_F(ConfigFileTest, BadCopyIsOnlyOfTheFileThatWasUnreadable) {
    write_file(config_json(), "{oops");
    EXPECT_EQ(load_config(), default_config());
    fs::remove(config_json());  // gone before the first save: nothing to keep
    save_config(default_config());
    save_config(default_config());
    EXPECT_FALSE(fs::exists(data() / "config.json.bad")) << "our own valid file is never taken for the bad one";
}

// A non-empty folder occupying the .bad path makes the copy fail. The save then keeps the
// unreadable config.json as it is instead of overwriting it, and logs the failure.
TEST_F(ConfigFileTest, UnreadableFileIsNotReplacedWhenItCannotBeKept) {
    write_file(config_json(), "{oops");
    load_config();
    fs::create_directories(data() / "config.json.bad" / "occupied");
    save_config(default_config());
    EXPECT_EQ(read_file(config_json()), "{oops");
    EXPECT_THAT(read_file(log_file()), ::testing::HasSubstr("Réglages illisibles : copie impossible dans "));
}

// One accepted input, together with the edit that turns default_config() into the expected record.
struct ValidCase {
    const char* what;
    std::string text;
    std::function<void(Config&)> expect;  // applied to the defaults
};

TEST_F(ConfigFileTest, ValidVariantsRead) {
    // Missing keys keep their defaults. Unknown keys may hold any JSON and may repeat. Values
    // outside the usual sets are kept, and white space is allowed around the value. Surrogate-pair
    // escapes decode to one UTF-8 character. A positional array fills fields in kDefaultFile
    // order, so in the full array the sixth element, 4455, lands in obs_port.
    const std::vector<ValidCase> cases = {
        {"only some keys", R"({"name": "Zoé", "fps": 30})", [](Config& c) { c.name = "Zoé"; c.fps = 30; }},
        {"unknown keys of every type",
         R"({"x": {"a": [1, {"b": null}], "a": 2}, "y": [[], {}], "z": 1.5e300, "w": "t", "v": null, "mic": false, "x": 7})",
         [](Config& c) { c.mic = false; }},
        {"obs_port null", R"({"obs_port": null})", [](Config&) {}},
        {"obs_port present", R"({"obs_port": 4455})", [](Config& c) { c.obs_port = 4455; }},
        {"obs_port at the u16 maximum", R"({"obs_port": 65535, "stream_delay": 0})", [](Config& c) { c.obs_port = 65535; }},
        {"obs_password empty", R"({"obs_password": ""})", [](Config& c) { c.obs_password = ""; }},
        {"u32 max", R"({"clip_seconds": 4294967295})", [](Config& c) { c.clip_seconds = 4294967295u; }},
        {"values outside the allowed sets are kept", R"({"perf": "turbo", "clip_seconds": 5000, "hotkey": "F1"})",
         [](Config& c) { c.perf = "turbo"; c.clip_seconds = 5000; c.hotkey = "F1"; }},
        {"white space around, trailing line breaks", " \t\r\n{\"fps\" : 24 }\r\n\n\n", [](Config& c) { c.fps = 24; }},
        {"escapes", R"({"name": "a\"b\\c\/d\u00e9\ud83c\udfae\n"})", [](Config& c) { c.name = "a\"b\\c/dé🎮\n"; }},
        {"short positional array", R"(["tok", "765", "Zoé", "F10"])",
         [](Config& c) { c.token = "tok"; c.steamid = "765"; c.name = "Zoé"; c.hotkey = "F10"; }},
        {"full positional array",
         R"(["", "", "", "F9", false, 4455, null, "skarnel", true, "obs", true, 60, 10000, 1080, 30, "max", true, true, "720p60", 10, false, true])",
         [](Config& c) { c.auto_kill = false; c.obs_port = 4455; c.initialized = true; c.engine = "obs"; c.stream_delay = 10; }},
        {"empty array", "[]", [](Config&) {}},
        {"empty object", "{}", [](Config&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Config want = default_config();
        c.expect(want);
        auto got = parse_config(c.text);
        // ASSERT ends the test at the first case that fails to parse, since dereferencing an empty
        // got would be invalid.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, want);
    }
}

// Every field set here is moved away from its default. The name includes quotes, a backslash, a
// tab, byte 0x01 and a four-byte emoji, and the record must load back equal.
TEST_F(ConfigFileTest, EveryFieldSurvivesSaveAndLoad) {
    Config c;
    c.steamid = "76561198000000000";
    c.name = "Zoé \"le boss\" \\ tab\t nul\x01 🎮";
    c.hotkey = "F11";
    c.auto_kill = false;
    c.obs_port = 4456;
    c.game_process = "skarnel-win64";
    c.initialized = true;
    c.engine = "obs";
    c.mic = false;
    c.fps = 120;
    c.bitrate_kbps = 50000;
    c.max_height = 2160;
    c.clip_seconds = 300;
    c.perf = "light";
    c.overlay = false;
    c.auto_upload = false;
    c.stream_quality = "1080p60";
    c.stream_delay = 300;
    c.share_sessions = true;
    c.reminders = false;
    save_config(c);
    const std::string text = read_file(config_json());
    EXPECT_THAT(text, ::testing::HasSubstr(R"("name": "Zoé \"le boss\" \\ tab\t nul\u0001 🎮",)"));
    EXPECT_EQ(load_config(), c);
}

// Neither secret may appear in the saved text, yet both must load back equal. The file therefore
// holds a protected form that load_config can open.
TEST_F(ConfigFileTest, SecretsAreNeverStoredReadably) {
    Config c = default_config();
    c.token = "tok-secret";
    c.obs_password = "pw-secret";
    save_config(c);
    const std::string text = read_file(config_json());
    EXPECT_EQ(text.find("tok-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw-secret"), std::string::npos) << text;
    EXPECT_EQ(load_config(), c);

    // An empty token stays empty, an empty password is still protected.
    c.token.clear();
    c.obs_password = "";
    save_config(c);
    EXPECT_THAT(read_file(config_json()), ::testing::HasSubstr("\"token\": \"\",\n"));
    // An empty token is written as "", while an empty obs_password is written in some other form.
    // On load it still comes back as "" and not as null.
    EXPECT_THAT(read_file(config_json()), ::testing::Not(::testing::HasSubstr("\"obs_password\": \"\",")));
    EXPECT_EQ(load_config(), c);
}

// Values typed into the file by hand are read as they are, and the next save protects both of
// them. No .bad copy is made, because this file was readable.
TEST_F(ConfigFileTest, PlainTokenWrittenByHandIsReadAndProtectedAtNextSave) {
    write_file(config_json(), R"({"token": "hand-typed-token", "obs_password": "QUJD", "initialized": true})");
    Config c = load_config();
    EXPECT_EQ(c.token, "hand-typed-token");
    // A password that is valid base64 but does not open as a protected value is kept unchanged.
    EXPECT_EQ(c.obs_password, "QUJD") << "base64 that does not open is taken as it is";
    save_config(c);
    const std::string text = read_file(config_json());
    EXPECT_EQ(text.find("hand-typed-token"), std::string::npos);
    EXPECT_EQ(text.find("QUJD"), std::string::npos);
    EXPECT_EQ(load_config(), c);
    EXPECT_FALSE(fs::exists(data() / "config.json.bad"));
}

// A value shaped like a protected one that this key cannot open must load unchanged and be saved
// back byte for byte, not protected a second time.
TEST_F(ConfigFileTest, ProtectedValueOfAnotherKeyIsKeptNotWrappedAgain) {
    // The outward form of a protected value whose key this user does not hold.
    std::string foreign(1 + 12 + 10 + 16, '\x5a');
    foreign[0] = '\x01';
    const std::string stored = base64_encode(foreign);
    write_file(config_json(), "{\"token\": \"" + stored + "\"}");
    Config c = load_config();
    EXPECT_EQ(c.token, stored);
    save_config(c);
    EXPECT_THAT(read_file(config_json()), ::testing::HasSubstr("\"token\": \"" + stored + "\","));
}

TEST_F(ConfigFileTest, FailedSaveLeavesConfigJsonAsItWas) {
    Config before = default_config();
    before.name = "avant";
    save_config(before);
    const std::string old_text = read_file(config_json());
    // config.tmp taken by a folder: the temporary file cannot be written (also as root).
    fs::create_directories(data() / "config.tmp" / "occupied");
    Config after = before;
    after.name = "après";
    save_config(after);
    EXPECT_EQ(read_file(config_json()), old_text);
    // The record loaded after the failed save must still be the earlier one.
    EXPECT_EQ(load_config(), before);
}

// With only the file key store and no way to create a key folder, a save that carries a token
// writes nothing and logs why. config_file_text returning nothing shows the refusal happens while
// the text is built. The earlier default save succeeds because it has no secret to protect.
TEST_F(ConfigFileTest, SecretIsNotWrittenWhenItCannotBeProtected) {
    platform::set_key_store(platform::KeyStore::FileOnly);
    // No key folder can be made: the configuration home is a file.
    write_file(home() / "not-a-folder", "x");
    env_.set("XDG_CONFIG_HOME", (home() / "not-a-folder").string());
    env_.set("HOME", (home() / "not-a-folder").string());
    // This default save holds no secret, so it succeeds and gives the baseline text to compare
    // against.
    save_config(default_config());
    const std::string old_text = read_file(config_json());

    Config c = default_config();
    c.token = "tok-secret";
    save_config(c);
    EXPECT_EQ(read_file(config_json()), old_text);
    EXPECT_THAT(read_file(log_file()), ::testing::HasSubstr("Réglages non enregistrés : protection des secrets impossible"));
    EXPECT_FALSE(config_file_text(c).has_value());
    platform::set_key_store(platform::KeyStore::SecretService);
}

// With the file key store, the key is 32 bytes under home()/.config, outside data(). The key file
// has mode 0600 and its folder 0700. Each later set_key_store call makes the next load read the
// key afresh.
TEST_F(ConfigFileTest, KeyFileFallbackKeepsTheKeyOutsideTheDataFolder) {
    platform::set_key_store(platform::KeyStore::FileOnly);
    Config c = default_config();
    c.token = "tok-secret";
    save_config(c);
    EXPECT_EQ(platform::current_key_place(), platform::KeyPlace::File);
    const fs::path key_folder = home() / ".config" / "TarvoStudio";
    ASSERT_TRUE(fs::exists(key_folder / "key"));
    EXPECT_EQ(fs::file_size(key_folder / "key"), 32u);
    EXPECT_EQ(mode_of(key_folder / "key"), 0600u);
    EXPECT_EQ(mode_of(key_folder), 0700u);
    EXPECT_EQ(read_file(config_json()).find("tok-secret"), std::string::npos);

    // A new process (the key read afresh from its file) opens it again.
    platform::set_key_store(platform::KeyStore::FileOnly);
    EXPECT_EQ(load_config(), c);

    // Without the key file the token cannot be read back from config.json alone.
    fs::remove(key_folder / "key");
    platform::set_key_store(platform::KeyStore::FileOnly);
    // The test only requires that the token is not recovered; it does not say what load_config
    // returns in its place.
    EXPECT_NE(load_config().token, "tok-secret");
    platform::set_key_store(platform::KeyStore::SecretService);
}

// Pointing the session bus at a socket that does not exist makes the Secret Service unreachable,
// so the save falls back to the key file. If this process already holds a bus connection, the new
// address has no effect, and the test skips instead.
TEST_F(ConfigFileTest, WithoutASecretServiceTheKeyFileIsUsed) {
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home() / "no-bus").string());
    platform::set_key_store(platform::KeyStore::SecretService);
    Config c = default_config();
    c.token = "tok-secret";
    save_config(c);
    if (platform::current_key_place() == platform::KeyPlace::SecretService)
        GTEST_SKIP() << "this process already holds a session bus connection (run the test on its own)";
    EXPECT_EQ(platform::current_key_place(), platform::KeyPlace::File);
    EXPECT_TRUE(fs::exists(home() / ".config" / "TarvoStudio" / "key"));
    EXPECT_EQ(read_file(config_json()).find("tok-secret"), std::string::npos);
    platform::set_key_store(platform::KeyStore::SecretService);
    EXPECT_EQ(load_config(), c);
}

// Needs a session bus and an answering Secret Service, both checked through TARVO_REQUIRE_PEER.
// When the service holds the key, no key file may appear under .config.
TEST_F(ConfigFileTest, SecretServiceHoldsTheKeyWhenItAnswers) {
    TARVO_REQUIRE_PEER(std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr, "bus D-Bus de session");
    platform::set_key_store(platform::KeyStore::SecretService);
    Config c = default_config();
    c.token = "tok-secret";
    save_config(c);
    TARVO_REQUIRE_PEER(platform::current_key_place() == platform::KeyPlace::SecretService, "Secret Service");
    EXPECT_FALSE(fs::exists(home() / ".config" / "TarvoStudio" / "key"));
    EXPECT_EQ(read_file(config_json()).find("tok-secret"), std::string::npos);
    platform::set_key_store(platform::KeyStore::SecretService);  // read the key from the service again
    EXPECT_EQ(load_config(), c);
}

}  // namespace
}  // namespace tarvo
