// The user key and the Secret Service. Pairing while the Secret Service does
// not answer: the save of the new token waits in the keyring's call, and
// every other thread still gets the settings within a moment. A keyring that
// holds no key is given one only when a secret is sealed. The program runs its own message bus, on which a
// stub owns the Secret Service's name and never answers a call; the bus is
// the process's session bus from its first D-Bus call, so this is a program
// of its own.
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/setting_change.h"
#include "base/base64.h"
#include "core/config.h"
#include "host/app_context.h"
#include "platform/data_protection.h"
#include "site/keyring_wait.h"
#include "site/pairing.h"
#include "site_fixture.h"
#include "testkit/child_process.h"
#include "testkit/host_peers.h"
#include "testkit/private_bus.h"
#include "testkit/run_tool.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::keyring_on_demand;
using test::PrivateBus;
using test::SilentSecretService;
using ::testing::HasSubstr;
using ::testing::Not;

class KeyringStallTest : public test::SiteTest {};

TEST_F(KeyringStallTest, PairingWaitingOnTheKeyringHoldsNoSettingsLock) {
    PrivateBus bus(tmp_ / "bus");
    ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";
    SilentSecretService keyring(bus.address());
    ASSERT_TRUE(keyring.owned()) << "the stub does not own org.freedesktop.secrets";

    site.reply("POST /clipper/pair", FakeReply::json({{"code", "K7Q2"}, {"secret", "s"}, {"url", "https://orvane.fr/c"}}));
    site.reply("POST /clipper/pair/poll",
               FakeReply::json({{"status", "linked"}, {"token", "new-token"}, {"steamid", "7656"}, {"name", "Kiro"}}));

    std::thread linking([&] { pairing_worker(*config, *proxy, sleeper); });

    // The save has reached the keyring and waits for its answer.
    const bool asked = test::wait_until([&] { return keyring.calls() > 0; }, 20s);
    EXPECT_TRUE(asked) << "the save never called the Secret Service";

    // Another thread (the clip engine, the game watcher) reads the settings at once.
    auto reader = std::async(std::launch::async, [&] {
        auto cfg = config->access();
        return cfg->token;
    });
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready) << "the settings lock is held across the keyring call";
    EXPECT_EQ(reader.get(), "new-token") << "the link is in memory before it is stored";

    // A setting changed meanwhile is saved without waiting for the keyring either.
    auto changer = std::async(std::launch::async, [&] {
        config->access()->mic = false;
        save_shared_config(*config);
    });
    ASSERT_EQ(changer.wait_for(2s), std::future_status::ready) << "a second save waits for the stuck one";
    EXPECT_TRUE(proxy->of<ev::Linked>().empty()) << "linked before the token was stored";

    // The keyring goes away: the save falls back to the key file and ends, and
    // the file holds both changes, the token protected.
    keyring.close();
    linking.join();
    changer.get();
    ASSERT_EQ(proxy->of<ev::Linked>().size(), 1u);
    const std::string saved = test::read_file(data() / "config.json");
    EXPECT_THAT(saved, HasSubstr("\"mic\": false"));
    EXPECT_THAT(saved, HasSubstr("\"Kiro\""));
    EXPECT_THAT(saved, Not(HasSubstr("new-token")));
    EXPECT_EQ(load_config().token, "new-token");
}

// The settings hold a token protected under the key that the keyring keeps,
// and the keyring does not answer at start: the program starts at once,
// unlinked and saying so, a setting changed meanwhile is saved at once with
// the protected token kept as it was, and when the keyring answers later
// the token is the account's again and the event loop hears of it.
TEST_F(KeyringStallTest, SealedTokenWaitsForAKeyringThatAnswersLate) {
    const auto services = tmp_ / "services";
    keyring_on_demand(tmp_ / "keyring", services);
    PrivateBus bus(tmp_ / "bus", services);
    ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";

    // The key, in the keyring as the program stores it, and the token sealed with it.
    std::string key(32, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 3);
    const auto key_file = home() / ".config" / "TarvoStudio" / "key";
    std::filesystem::create_directories(key_file.parent_path());
    test::write_file(key_file, key);
    platform::set_key_store(platform::KeyStore::FileOnly);
    Config stored = default_config();
    stored.initialized = true;
    stored.token = "tok-late-7f3a";
    stored.name = "Kiro";
    save_config(stored);
    const std::string file_before = test::read_file(data() / "config.json");
    ASSERT_THAT(file_before, Not(HasSubstr("tok-late-7f3a")));
    std::filesystem::remove(key_file);
    const auto put = test::run_tool(
        "/usr/bin/python3 -c \"import gi, sys; gi.require_version('Secret', '1'); from gi.repository import Secret; "
        "schema = Secret.Schema.new('org.tarvo.Studio.UserKey', Secret.SchemaFlags.NONE, "
        "{'purpose': Secret.SchemaAttributeType.STRING}); "
        "sys.exit(0 if Secret.password_store_sync(schema, {'purpose': 'settings'}, Secret.COLLECTION_DEFAULT, "
        "'Tarvo Studio', sys.argv[1], None) else 1)\" " + base64_encode(key) + " 2>&1");
    ASSERT_EQ(put.exit_code, 0) << put.out;

    // The keyring goes; a stub that never answers takes its name.
    const pid_t keyring_pid = bus.owner_pid("org.freedesktop.secrets");
    ASSERT_GT(keyring_pid, 0);
    ::kill(keyring_pid, SIGTERM);
    ASSERT_TRUE(test::wait_until([&] { return !bus.owned("org.freedesktop.secrets"); }, 10s));
    SilentSecretService silent(bus.address());
    ASSERT_TRUE(silent.owned());

    platform::set_key_store(platform::KeyStore::SecretService);
    const auto start = std::chrono::steady_clock::now();
    auto shared = std::make_shared<SharedConfig>(load_config());
    const auto load_time = std::chrono::steady_clock::now() - start;
    EXPECT_LT(load_time, kSecretsLoadWait + 3s) << "the start waited on the keyring";
    EXPECT_GT(silent.calls(), 0) << "the keyring was asked";
    EXPECT_EQ(shared->snapshot().token, "") << "unlinked while the key is away";
    EXPECT_EQ(shared->snapshot().name, "Kiro");
    EXPECT_THAT(test::read_file(data() / "tarvostudio.log"),
                HasSubstr("Trousseau de clés sans réponse : démarrage sans le compte lié, nouvel essai en arrière-plan"));

    // A setting changed in the window returns at once; the file keeps the
    // protected token as it was, with the change.
    AppContext ctx;
    ctx.config = shared;
    const auto changed_at = std::chrono::steady_clock::now();
    EXPECT_FALSE(apply_setting(ctx, "mic", false));
    EXPECT_LT(std::chrono::steady_clock::now() - changed_at, 1s) << "the setting change waited";
    ASSERT_TRUE(wait_config_saved(*shared, 20s));
    const std::string file_during = test::read_file(data() / "config.json");
    EXPECT_THAT(file_during, HasSubstr("\"mic\": false"));
    const auto token_line = [](const std::string& text) { return text.substr(0, text.find(",\n", text.find("\"token\""))); };
    EXPECT_EQ(token_line(file_during), token_line(file_before)) << "the protected token is kept as it was";

    // The worker goes on asking; the keyring comes back (the stub leaves and
    // the bus starts gnome-keyring for the next call).
    std::thread waiting([&] { keyring_wait_worker(*shared, *proxy, *real_sleeper()); });
    EXPECT_FALSE(proxy->wait_for(1, 2s)) << "linked while the keyring is silent";
    silent.close();
    waiting.join();
    ASSERT_EQ(proxy->of<ev::Linked>().size(), 1u);
    EXPECT_FALSE(proxy->of<ev::Linked>()[0].announce) << "a link kept from before is not announced";
    EXPECT_EQ(proxy->of<ev::Linked>()[0].name, "Kiro");
    EXPECT_EQ(shared->snapshot().token, "tok-late-7f3a");
    EXPECT_FALSE(shared->snapshot().mic);
    EXPECT_THAT(test::read_file(data() / "tarvostudio.log"), HasSubstr("Trousseau de clés : réponse reçue, compte lié de nouveau"));
    const Config reread = load_config();
    EXPECT_EQ(reread.token, "tok-late-7f3a");
    EXPECT_FALSE(reread.mic);
}

// A keyring that holds no key yet: looking the key up, and opening what
// another key sealed, store nothing in it (on a desktop without a default
// collection, storing raises the system's password prompt); the first seal
// stores the key there, where the next process finds it.
TEST_F(KeyringStallTest, TheKeyringGetsAKeyOnlyWithTheFirstSeal) {
    const auto services = tmp_ / "services";
    keyring_on_demand(tmp_ / "keyring", services);
    PrivateBus bus(tmp_ / "bus", services);
    ASSERT_TRUE(bus.up()) << "dbus-daemon did not start";

    // A seal under a key of another user's.
    env_.set("XDG_CONFIG_HOME", (tmp_ / "other").string());
    platform::set_key_store(platform::KeyStore::FileOnly);
    const auto foreign = platform::protect("tok-other");
    ASSERT_TRUE(foreign);
    const auto own_config = home() / ".config";
    env_.set("XDG_CONFIG_HOME", own_config.string());

    platform::set_key_store(platform::KeyStore::SecretService);
    EXPECT_EQ(platform::fetch_key(30s), platform::KeyAvailability::Unavailable);
    EXPECT_FALSE(platform::unprotect(*foreign));
    EXPECT_TRUE(bus.owned("org.freedesktop.secrets")) << "the keyring was never asked";
    platform::set_key_store(platform::KeyStore::SecretService);
    EXPECT_EQ(platform::fetch_key(30s), platform::KeyAvailability::Unavailable) << "a lookup stored a key";

    const auto sealed = platform::protect("tok-mine");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(platform::current_key_place(), platform::KeyPlace::SecretService);
    EXPECT_FALSE(std::filesystem::exists(own_config / "TarvoStudio" / "key"));
    platform::set_key_store(platform::KeyStore::SecretService);
    EXPECT_EQ(platform::fetch_key(30s), platform::KeyAvailability::Ready);
    EXPECT_EQ(platform::unprotect(*sealed), "tok-mine");
}

}  // namespace
}  // namespace tarvo
