// Pairing while the Secret Service does not answer: the save of the new token
// waits in the keyring's call, and every other thread still gets the
// settings within a moment. The program runs its own message bus, on which a
// stub owns the Secret Service's name and never answers a call; the bus is
// the process's session bus from its first D-Bus call, so this is a program
// of its own.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "site/pairing.h"
#include "site_fixture.h"
#include "testkit/child_process.h"
#include "testkit/host_peers.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using ::testing::HasSubstr;
using ::testing::Not;

// The private bus's configuration: a session bus without service
// activation, so that no real keyring starts on it once the stub is gone.
std::string bus_config(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "bus.conf";
    test::write_file(file,
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:dir=" + dir.string() + "</listen>"
                     "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    return file.string();
}

// A private message bus, the session bus of this process from now on.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir)
        : daemon_("/usr/bin/dbus-daemon",
                  {"dbus-daemon", "--config-file=" + bus_config(dir), "--nofork", "--print-address=1"}) {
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

}  // namespace
}  // namespace tarvo
