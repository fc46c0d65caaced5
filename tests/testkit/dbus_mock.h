// A fake desktop service on the session bus: python-dbusmock owning a
// well-known name, with the calls it received read back over D-Bus.
#pragma once

#include <string>
#include <vector>

#include <gio/gio.h>

#include "testkit/host_peers.h"

namespace tarvo::test {

// Runs a python-dbusmock child on the session bus for the object's lifetime. Check ready() before
// using the other methods, since the constructor can return early with no bus and no child.
class DBusMock {
public:
    // argv after "python3 -m dbusmock", e.g. {"--template", "notification_daemon"}
    // or {"org.example.Name", "/org/example/Path", "org.example.Iface"}.
    DBusMock(const std::string& name, const std::string& path, const std::vector<std::string>& args)
        : lock_(name), name_(name), path_(path) {
        // Without a session bus address, nothing is started and ready() stays false.
        if (!session_bus_present()) return;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus_) return;
        std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", "--session"};
        argv.insert(argv.end(), args.begin(), args.end());
        // No fd is kept, so spawn sends the mock's output and errors to /dev/null.
        pid_ = spawn(argv);
        // Ready only once the name has an owner, so no call reaches the name before dbusmock has
        // claimed it; gives up after 10 s.
        ready_ = wait_until([&] { return has_owner(); }, std::chrono::seconds(10));
    }
    ~DBusMock() {
        // stop_child sends SIGTERM and reaps the child. Waiting up to 5 s for the name to lose its
        // owner runs before lock_ is released (members die after this body), so the next holder of
        // the lock does not meet the old mock still owning the name.
        stop_child(pid_);
        wait_until([&] { return !has_owner(); }, std::chrono::seconds(5));
        if (bus_) g_object_unref(bus_);
    }
    DBusMock(const DBusMock&) = delete;
    DBusMock& operator=(const DBusMock&) = delete;

    // False also when the mock started but never took the name within the 10 s.
    bool ready() const { return ready_; }

    // Adds a method to the main object (dbusmock's AddMethod).
    bool add_method(const std::string& iface, const std::string& method, const std::string& in_sig,
                    const std::string& out_sig, const std::string& code) {
        return call_mock("AddMethod", g_variant_new("(sssss)", iface.c_str(), method.c_str(), in_sig.c_str(),
                                                    out_sig.c_str(), code.c_str()));
    }

    // Adds a property to the main object (dbusmock's AddProperty).
    bool add_property(const std::string& iface, const std::string& name, GVariant* value) {
        return call_mock("AddProperty", g_variant_new("(ssv)", iface.c_str(), name.c_str(), value));
    }

    // The arguments of every call of the method so far, oldest first; each
    // entry is a tuple of the call's arguments (owned by the caller).
    std::vector<GVariant*> calls(const std::string& method) {
        std::vector<GVariant*> out;
        // GetMethodCalls answers a(tav): for each call, a timestamp and its arguments, each boxed
        // in a variant.
        GVariant* reply = g_dbus_connection_call_sync(bus_, name_.c_str(), path_.c_str(), "org.freedesktop.DBus.Mock",
                                                      "GetMethodCalls", g_variant_new("(s)", method.c_str()),
                                                      G_VARIANT_TYPE("(a(tav))"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                      nullptr, nullptr);
        // With no reply (no owner, error, or the 5-s timeout), the list is empty.
        if (!reply) return out;
        GVariant* list = g_variant_get_child_value(reply, 0);
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            GVariant* call = g_variant_get_child_value(list, i);
            GVariant* args = g_variant_get_child_value(call, 1);  // av
            std::vector<GVariant*> items;
            for (gsize k = 0; k < g_variant_n_children(args); ++k) {
                GVariant* boxed = g_variant_get_child_value(args, k);
                // Unboxes each argument, so a call with ("x", 5) yields the tuple ("x", 5) rather
                // than (<"x">, <5>).
                items.push_back(g_variant_get_variant(boxed));
                g_variant_unref(boxed);
            }
            out.push_back(g_variant_new_tuple(items.data(), items.size()));
            g_variant_unref(args);
            g_variant_unref(call);
        }
        g_variant_unref(list);
        g_variant_unref(reply);
        // Each new tuple is floating; sinking makes it a plain reference that the caller must
        // unref.
        for (GVariant* v : out) g_variant_ref_sink(v);
        return out;
    }

private:
    // Asks the bus daemon, not the mock. It answers false without a bus, or on error or the 2-s
    // timeout.
    bool has_owner() {
        if (!bus_) return false;
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", name_.c_str()), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!r) return false;
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
        return owned;
    }
    // Calls the mock's own control interface; the floating args are consumed by the call. True
    // when any reply came back.
    bool call_mock(const char* method, GVariant* args) {
        GVariant* r = g_dbus_connection_call_sync(bus_, name_.c_str(), path_.c_str(), "org.freedesktop.DBus.Mock",
                                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                  nullptr);
        if (!r) return false;
        g_variant_unref(r);
        return true;
    }

    // Declared first, so it is taken before the child starts and released last, after the
    // destructor's body.
    BusNameLock lock_;
    std::string name_, path_;
    GDBusConnection* bus_ = nullptr;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace tarvo::test
