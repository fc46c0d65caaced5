// A message bus of the test's own, the session bus of the test process (and
// of the programs it starts) from its creation on; a stand-in Secret Service
// on it that answers nothing and counts the calls it gets; a real keyring
// that it starts on demand.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include <gio/gio.h>
#include <sys/types.h>

#include "testkit/child_process.h"
#include "testkit/testkit.h"

namespace tarvo::test {

// The private bus's configuration: a session bus that starts the services
// of `services` on demand (none when empty, so that no real keyring starts
// on it once the stub is gone).
inline std::string bus_config(const std::filesystem::path& dir, const std::filesystem::path& services) {
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "bus.conf";
    write_file(file,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir=" +
                   dir.string() + "</listen>" +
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
        GVariant* reply = g_dbus_connection_call_sync(
            session_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        gboolean has = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
        }
        return has;
    }
    // The process that owns the name, or -1.
    pid_t owner_pid(const char* name) const {
        GVariant* reply = g_dbus_connection_call_sync(session_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                      g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        guint32 pid = 0;
        if (!reply) return -1;
        g_variant_get(reply, "(u)", &pid);
        g_variant_unref(reply);
        return static_cast<pid_t>(pid);
    }

private:
    ChildProcess daemon_;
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

// A real keyring (gnome-keyring) that the private bus starts on demand, in
// a home of its own, its login collection unlocked without a prompt.
inline void keyring_on_demand(const std::filesystem::path& dir, const std::filesystem::path& services) {
    std::filesystem::create_directories(services);
    std::filesystem::create_directories(dir / "keyring-home");
    std::filesystem::create_directories(dir / "keyring-run");
    std::filesystem::permissions(dir / "keyring-run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    const auto script = dir / "keyring.sh";
    write_file(script,
               "#!/bin/sh\nexport HOME='" + (dir / "keyring-home").string() + "' XDG_RUNTIME_DIR='" +
                   (dir / "keyring-run").string() +
                   "' DBUS_SESSION_BUS_ADDRESS=\"$DBUS_STARTER_ADDRESS\"\n"
                   "printf pw | exec /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    write_file(services / "org.freedesktop.secrets.service",
               "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" + script.string() + "\n");
}

}  // namespace tarvo::test
