// Where OBS's WebSocket server settings are read from, and how each field of
// its files and of our overrides reads.
#include "obs/obs_settings.h"

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace tarvo {
namespace {

using test::write_file;

// Each case parses one text with obs_config_from_plugin_json and checks all four fields. A field
// whose JSON type is wrong keeps its default (enabled true, port 4455, no password): a string
// "false" for server_enabled, "4460" or 4460.0 for server_port, and 1234 for server_password are
// examples. Text that is not JSON, or is not an object, gives the defaults whole.
TEST(ObsPluginJsonTest, FieldsReadOnlyWithTheirOwnJsonType) {
    struct Case {
        const char* name;
        const char* text;
        // Built in field order: enabled, port, password, auth_required. The three-value cases
        // leave auth_required at ObsConfig's own default, so only cases with an explicit true in
        // the file set it.
        ObsConfig want;
    };
    // Names the absent password so that the tables read as columns. It is not an empty string.
    const std::optional<std::string> none;
    // The port must be a whole number in 16 bits, so 65535 is kept and 70000 falls back to 4455.
    // An auth_required of false drops the password. An absent or mistyped auth_required keeps it.
    // An empty password with auth required gives no password, but auth_required stays true.
    const Case cases[] = {
        {"empty document", "{}", {true, 4455, none}},
        {"not JSON", "{server_port: 1", {true, 4455, none}},
        {"not an object", "[false, 1234]", {true, 4455, none}},
        {"everything", R"({"server_enabled": true, "server_port": 4460, "auth_required": true, "server_password": "pw"})",
         {true, 4460, "pw", true}},
        {"switched off", R"({"server_enabled": false})", {false, 4455, none}},
        {"enabled as text", R"({"server_enabled": "false"})", {true, 4455, none}},
        {"port as text", R"({"server_port": "4460"})", {true, 4455, none}},
        {"port with fraction", R"({"server_port": 4460.0})", {true, 4455, none}},
        {"negative port", R"({"server_port": -4460})", {true, 4455, none}},
        {"port beyond 16 bits is no port", R"({"server_port": 70000})", {true, 4455, none}},
        {"port 65535", R"({"server_port": 65535})", {true, 65535, none}},
        {"auth off hides the password", R"({"auth_required": false, "server_password": "pw"})", {true, 4455, none}},
        {"auth absent keeps it", R"({"server_password": "pw"})", {true, 4455, "pw"}},
        {"auth mistyped keeps it", R"({"auth_required": "no", "server_password": "pw"})", {true, 4455, "pw"}},
        {"empty password", R"({"auth_required": true, "server_password": ""})", {true, 4455, none, true}},
        {"password as number", R"({"server_password": 1234})", {true, 4455, none}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObsConfig got = obs_config_from_plugin_json(c.text);
        EXPECT_EQ(got.enabled, c.want.enabled);
        EXPECT_EQ(got.port, c.want.port);
        EXPECT_EQ(got.password, c.want.password);
        // Checked separately from password: the empty-password case has no password yet still
        // requires one.
        EXPECT_EQ(got.auth_required, c.want.auth_required) << "only an explicit true says a password is required";
    }
}

// Returns nullopt when the text has no [OBSWebSocket] section. With one, only its keys count:
// ServerPort=1 in [Other] and ServerPort=2 in [Next] leave 4455. The as-written case adds bytes
// before the first section and CRLF line ends, and its password contains '=' and a trailing space,
// kept verbatim.
TEST(ObsGlobalIniTest, OnlyTheWebSocketSectionCounts) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<ObsConfig> want;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"no section", "[General]\nServerPort=4460\n", std::nullopt},
        {"OBS 29 as written",
         "\xEF\xBB\xBF[General]\r\nFirstRun=true\r\n\r\n[OBSWebSocket]\r\nFirstLoad=false\r\nServerEnabled=true\r\n"
         "ServerPort=4460\r\nAlertsEnabled=false\r\nAuthRequired=true\r\nServerPassword=s3cr=t \r\n",
         ObsConfig{true, 4460, "s3cr=t ", true}},
        {"keys of other sections ignored", "[Other]\nServerPort=1\n[OBSWebSocket]\nServerEnabled=false\n[Next]\nServerPort=2\n",
         ObsConfig{false, 4455, none}},
        {"auth off", "[OBSWebSocket]\nAuthRequired=false\nServerPassword=pw\n", ObsConfig{true, 4455, none}},
        {"mistyped values keep defaults", "[OBSWebSocket]\nServerEnabled=maybe\nServerPort=44x\nServerPassword=\n",
         ObsConfig{true, 4455, none}},
        {"port out of range", "[OBSWebSocket]\nServerPort=65536\n", ObsConfig{true, 4455, none}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = obs_config_from_global_ini(c.text);
        // A mismatch here stops the whole test, not just this case. Comparing presence first means
        // a case expecting nullopt never dereferences got.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            // Whole-value comparison through ObsConfig's operator==, so auth_required is checked
            // too.
            EXPECT_EQ(*got, *c.want);
        }
    }
}

// Runs under a temporary HOME. native() and flatpak() are the two configuration roots that
// obs_settings_files probes, and kPlugin is the plugin file's path under either root.
class ObsSettingsFilesTest : public test::TempHomeTest {
protected:
    std::filesystem::path native() const { return home() / ".config/obs-studio"; }
    std::filesystem::path flatpak() const { return home() / ".var/app/com.obsproject.Studio/config/obs-studio"; }
    static constexpr const char* kPlugin = "plugin_config/obs-websocket/config.json";
};

// From the cases: a native config.json comes before a Flatpak one, and any config.json comes
// before any global.ini. A config.json wins even when it cannot be read, giving 4455 rather than
// the global.ini's 4461. A global.ini without the section is skipped.
TEST_F(ObsSettingsFilesTest, TheFirstPlaceFoundWins) {
    const std::string ini_4461 = "[OBSWebSocket]\nServerPort=4461\n";
    struct Case {
        const char* name;
        // The first path component, "native" or "flatpak", chooses the root; the rest is the path
        // under it.
        std::vector<std::pair<std::string, std::string>> files;  // under native() or flatpak()
        uint16_t port;
    };
    const Case cases[] = {
        {"nothing at all", {}, 4455},
        {"native config.json", {{"native/" + std::string(kPlugin), R"({"server_port": 4460})"}}, 4460},
        {"native config.json before the Flatpak one",
         {{"flatpak/" + std::string(kPlugin), R"({"server_port": 4462})"}, {"native/" + std::string(kPlugin), R"({"server_port": 4460})"}},
         4460},
        {"Flatpak config.json before any global.ini",
         {{"native/global.ini", ini_4461}, {"flatpak/" + std::string(kPlugin), R"({"server_port": 4462})"}}, 4462},
        {"unreadable config.json still wins, with the defaults",
         {{"native/" + std::string(kPlugin), "\x01garbage"}, {"native/global.ini", ini_4461}}, 4455},
        {"native global.ini", {{"native/global.ini", ini_4461}}, 4461},
        {"a global.ini without the section is passed over",
         {{"native/global.ini", "[General]\nA=1\n"}, {"flatpak/global.ini", "[OBSWebSocket]\nServerPort=4463\n"}}, 4463},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both roots are wiped before each case, so files from the previous case cannot change the
        // result.
        std::filesystem::remove_all(home() / ".config/obs-studio");
        std::filesystem::remove_all(home() / ".var");
        for (const auto& [where, text] : c.files) {
            // rfind at position 0 tests for the prefix. Anything else goes under flatpak().
            const bool is_native = where.rfind("native/", 0) == 0;
            // Drops everything up to the first slash, so "native/global.ini" becomes global.ini
            // under native().
            auto path = (is_native ? native() : flatpak()) / where.substr(where.find('/') + 1);
            std::filesystem::create_directories(path.parent_path());
            write_file(path, text);
        }
        EXPECT_EQ(read_obs_settings(obs_settings_files()).port, c.port);
    }
}

// XDG_CONFIG_HOME replaces ~/.config as the native root, so xdg/obs-studio/global.ini gives 4470.
// Once HOME and XDG_CONFIG_HOME are both cleared, no file is probed at all, and reading an empty
// list gives a default ObsConfig.
TEST_F(ObsSettingsFilesTest, XdgConfigHomeMovesTheNativePlace) {
    env_.set("XDG_CONFIG_HOME", (tmp_.path() / "xdg").string());
    std::filesystem::create_directories(tmp_.path() / "xdg/obs-studio");
    write_file(tmp_.path() / "xdg/obs-studio/global.ini", "[OBSWebSocket]\nServerPort=4470\n");
    EXPECT_EQ(read_obs_settings(obs_settings_files()).port, 4470);
    env_.set("HOME", std::nullopt);
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_TRUE(obs_settings_files().empty());
    EXPECT_EQ(read_obs_settings(obs_settings_files()), ObsConfig{});
}

// apply_obs_overrides replaces the file's port with ours when we set one. Our password replaces
// the file's and also switches enabled on, even when it is empty. With nothing set, the file's
// values pass through unchanged.
TEST(ObsOverridesTest, OurSettingsWin) {
    struct Case {
        const char* name;
        ObsConfig file;
        std::optional<uint16_t> port;
        std::optional<std::string> password;
        ObsConfig want;
    };
    const std::optional<std::string> none;
    const Case cases[] = {
        {"nothing set", {false, 4460, "file"}, std::nullopt, std::nullopt, {false, 4460, "file"}},
        {"port", {true, 4460, none}, 4999, std::nullopt, {true, 4999, none}},
        {"password switches the server on", {false, 4460, "file"}, std::nullopt, "ours", {true, 4460, "ours"}},
        {"an empty password is still a password", {false, 4460, none}, std::nullopt, "", {true, 4460, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from default_config so that only obs_port and obs_password differ between cases.
        Config config = default_config();
        config.obs_port = c.port;
        config.obs_password = c.password;
        ObsConfig got = c.file;
        apply_obs_overrides(got, config);
        EXPECT_EQ(got, c.want);
    }
}

}  // namespace
}  // namespace tarvo
