// Pairing while the Secret Service does not answer: the save of the new token
// waits in the keyring's call, and every other thread still gets the
// settings within a moment. The program runs its own message bus, on which a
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
#include "testkit/run_tool.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using ::testing::HasSubstr;
using ::testing::Not;

// The private bus's configuration: a session bus that starts the services
// of `services` on demand (none when empty, so that no real keyring starts
// on it once the stub is gone).
std::string bus_config(const std::filesystem::path& dir, const std::filesystem::path& services) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "bus.conf";
    test::write_file(file,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:dir=" + dir.string() + "</listen>" +
                         (services.empty() ? std::string() : "<servicedir>" + services.string() + "</servicedir>") +
                         "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    return file.string();
}

// A private message bus, the session bus of this process from now on.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir, const std::filesystem::path& services = {})
        : daemon_("/usr/bin/dbus-daemon",
                  {"dbus-daemon", "--config-file=" + bus_config(dir, services), "--nofork", "--print-address=1"}) {
        address_ = daemon_.read_line();
        if (address_.empty()) return;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        // The process's session connection outlives this bus: its end must not end the process.
        session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (session_) g_dbus_connection_set_exit_on_close(session_, FALSE);
    }
    ~PrivateBus() {
        if (session_) g_object_unref(session_);
    }
    bool up() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

    // Whether the name has an owner on the bus now.
    bool owned(const char* name) const {
        GVariant* reply = g_dbus_connection_call_sync(session_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        gboolean has = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
        }
        return has;
    }
    // The process that owns the name, or -1.
    pid_t owner_pid(const char* name) const {
        GVariant* reply = g_dbus_connection_call_sync(
            session_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        guint32 pid = 0;
        if (!reply) return -1;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<pid_t>(pid);
    }

private:
    test::ChildProcess daemon_;
    std::string address_;
    GDBusConnection* session_ = nullptr;
};

// Owns org.freedesktop.secrets and swallows every call made to it. Closing
// the connection makes the bus answer the waiting callers with an error.
class SilentSecretService {
public:
    explicit SilentSecretService(const std::string& address) {
        conn_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!conn_) return;
        g_dbus_connection_add_filter(conn_, &SilentSecretService::filter, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            owned_ = result == 1;  // primary owner
            g_variant_unref(reply);
        }
    }
    ~SilentSecretService() { close(); }

    bool owned() const { return owned_; }
    int calls() const { return calls_.load(); }
    void close() {
        if (!conn_) return;
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
        conn_ = nullptr;
    }

private:
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            static_cast<SilentSecretService*>(self)->calls_.fetch_add(1);
            g_object_unref(message);
            return nullptr;  // never answered
        }
        return message;
    }

    GDBusConnection* conn_ = nullptr;
    bool owned_ = false;
    std::atomic<int> calls_{0};
};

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

// A real keyring (gnome-keyring) that the private bus starts on demand, in
// a home of its own, its login collection unlocked without a prompt.
void keyring_on_demand(const std::filesystem::path& dir, const std::filesystem::path& services) {
    std::filesystem::create_directories(services);
    std::filesystem::create_directories(dir / "keyring-home");
    std::filesystem::create_directories(dir / "keyring-run");
    std::filesystem::permissions(dir / "keyring-run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const auto script = dir / "keyring.sh";
    test::write_file(script, "#!/bin/sh\nexport HOME='" + (dir / "keyring-home").string() + "' XDG_RUNTIME_DIR='" +
                                 (dir / "keyring-run").string() + "' DBUS_SESSION_BUS_ADDRESS=\"$DBUS_STARTER_ADDRESS\"\n"
                                 "printf pw | exec /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    test::write_file(services / "org.freedesktop.secrets.service",
                     "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" + script.string() + "\n");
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

}  // namespace
}  // namespace tarvo
