#include "app/startup.h"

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
    fs::path entry() const { return home() / ".config" / "autostart" / "tarvo-studio.desktop"; }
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
    EXPECT_EQ(exec_of_entry(), fs::read_symlink("/proc/self/exe").string());
    EXPECT_TRUE(load_config().initialized);
    EXPECT_THAT(read_file(data() / "tarvostudio.log"), ::testing::MatchesRegex(R"(\[[0-9]+\] Démarrage v1\.7\.1)" "\n"));
}

TEST_F(StartCoreTest, LaterStartKeepsARemovedEntryRemoved) {
    write_file(data() / "config.json", R"({"initialized": true, "name": "Zoé"})");
    CoreStart s = start_core();
    EXPECT_FALSE(s.show_at_start);
    EXPECT_EQ(s.config->snapshot().name, "Zoé");
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(read_file(data() / "config.json"), R"({"initialized": true, "name": "Zoé"})") << "nothing saved";
}

TEST_F(StartCoreTest, LaterStartMovesAnExistingEntryToThisProgram) {
    write_file(data() / "config.json", R"({"initialized": true})");
    write_file(entry(), "[Desktop Entry]\nType=Application\nName=Tarvo Studio\nExec=/old/tarvostudio\n");
    on_first_run_hook("1.7.1");
    CoreStart s = start_core();
    EXPECT_TRUE(s.show_at_start) << "first run after an installation";
    EXPECT_EQ(exec_of_entry(), fs::read_symlink("/proc/self/exe").string());
}

TEST_F(StartCoreTest, UnreadableSettingsAreKeptAsideAtTheFirstSave) {
    write_file(data() / "config.json", R"({"token": "abc", "fps": "60"})");
    CoreStart s = start_core();
    EXPECT_TRUE(s.show_at_start);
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
    EXPECT_LT(log.find("Passage de Tarvo Clipper"), log.find("Démarrage v1.7.1"));
}

}  // namespace
}  // namespace tarvo
