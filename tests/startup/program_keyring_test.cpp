// The program asks the keyring only when it has something to open: a first
// start, with nothing sealed, makes no call at all to the Secret Service (on
// a desktop whose keyring has no default collection, a call that makes a key
// raises the system's password prompt, which takes the keyboard), while a
// start whose settings hold a sealed token looks its key up. The program
// runs on a message bus of the test's own, where a stand-in owns the Secret
// Service's name and counts every call made to it.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/config.h"
#include "platform/data_protection.h"
#include "program_fixture.h"
#include "testkit/private_bus.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ProgramRun;
using test::read_file;

class KeyringAtStartTest : public test::ProgramTest {
protected:
    // No StatusNotifier host: the program's bus is the test's own.
    KeyringAtStartTest() : ProgramTest(false) {}
    void SetUp() override {
        TARVO_REQUIRE_PEER(display_present(), "serveur X (Xvfb)");
        bus_.emplace(tmp_.path() / "bus");
        ASSERT_TRUE(bus_->up()) << "dbus-daemon did not start";
        keyring_.emplace(bus_->address());
        ASSERT_TRUE(keyring_->owned()) << "the stand-in does not own org.freedesktop.secrets";
    }
    std::optional<test::PrivateBus> bus_;
    std::optional<test::SilentSecretService> keyring_;
};

// First start: no config.json. The main window opens (the loop has run its
// first event, long after every thread of the start) and the keyring has
// heard nothing; the first save has written the settings all the same.
TEST_F(KeyringAtStartTest, FirstStartMakesNoSecretServiceCall) {
    ProgramRun run({}, output("run"));
    ASSERT_TRUE(wait_ready(run)) << read_file(output("run"));
    EXPECT_TRUE(test::wait_until([&] { return main_windows() == 1; }, 60s)) << "no main window at the first start\n"
                                                                            << read_file(output("run"));
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(data() / "config.json"); }, 30s));
    EXPECT_EQ(keyring_->calls(), 0) << "the Secret Service was called at a first start";
    EXPECT_EQ(run.stop(), std::optional<int>(0)) << read_file(output("run"));
    EXPECT_EQ(keyring_->calls(), 0) << "the Secret Service was called at the end of a first start";
    EXPECT_FALSE(fs::exists(home() / ".config" / "TarvoStudio" / "key")) << "a key was made with nothing to seal";
}

// A start whose settings hold a sealed token: the key is looked up (the
// stand-in never answers, so the program starts unlinked and says so).
TEST_F(KeyringAtStartTest, SealedTokenHasItsKeyLookedUp) {
    platform::set_key_store(platform::KeyStore::FileOnly);
    Config stored = default_config();
    stored.initialized = true;
    stored.game_process = "tarvo-aucun-jeu";
    stored.token = "tok-sealed-58c1";
    save_config(stored);
    ASSERT_EQ(read_file(data() / "config.json").find("tok-sealed-58c1"), std::string::npos);

    ProgramRun run({}, output("run"));
    ASSERT_TRUE(wait_ready(run)) << read_file(output("run"));
    EXPECT_TRUE(test::wait_until([&] { return keyring_->calls() > 0; }, 60s)) << "the key was never looked up";
    EXPECT_TRUE(test::wait_until(
        [&] {
            return log().find("Trousseau de clés sans réponse : démarrage sans le compte lié") != std::string::npos;
        },
        60s))
        << log();
    EXPECT_EQ(run.stop(), std::optional<int>(0)) << read_file(output("run"));
}

}  // namespace
}  // namespace tarvo
