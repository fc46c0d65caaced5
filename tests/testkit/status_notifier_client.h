// The desktop's side of a tray icon in the tests: a client connection to the
// session bus that reads a StatusNotifierItem's properties and its exported
// menu and clicks its items, while the calling thread keeps the toolkit's
// main loop turning.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "testkit/dbus_mock.h"
#include "testkit/host_peers.h"

namespace tarvo::test {

// Runs a blocking D-Bus client call on another thread while this thread
// keeps the toolkit's main loop turning (the icon answers from it).
template <class F>
auto while_pumping(F&& f) {
    auto fut = std::async(std::launch::async, std::forward<F>(f));
    while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return fut.get();
}

inline void pump_until(const std::function<bool()>& cond, int ms = 5000) {
    test::wait_until(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return cond();
        },
        std::chrono::milliseconds(ms));
}

// A client connection of its own to the session bus.
struct Client {
    GDBusConnection* bus = nullptr;
    Client() {
        bus = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SESSION_BUS_ADDRESS"),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
    }
    ~Client() {
        if (bus) g_object_unref(bus);
    }
    GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                   GVariant* args) {
        return g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
    std::string string_property(const std::string& dest, const std::string& path, const char* name) {
        GVariant* r = call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!r) return "<absent>";
        GVariant* boxed = nullptr;
        g_variant_get(r, "(v)", &boxed);
        std::string out = g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH)
                              ? g_variant_get_string(boxed, nullptr)
                              : "<type " + std::string(g_variant_get_type_string(boxed)) + ">";
        g_variant_unref(boxed);
        g_variant_unref(r);
        return out;
    }
};

struct ExportedItem {
    int id = 0;
    std::string label;
    bool enabled = true;
    int toggle = -1;
    std::string parent;
};

inline void collect(GVariant* node, const std::string& parent, std::vector<ExportedItem>& out) {
    int id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    ExportedItem item;
    item.id = id;
    item.parent = parent;
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) item.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) item.enabled = enabled;
    gint32 toggle = -1;
    if (g_variant_lookup(props, "toggle-state", "i", &toggle)) item.toggle = toggle;
    if (id != 0) out.push_back(item);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        collect(child, item.label, out);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
}

inline std::vector<ExportedItem> layout(Client& client, const std::string& dest, const std::string& menu_path) {
    const gchar* wanted[] = {nullptr};
    GVariant* r = client.call(dest, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii^as)", 0, -1, wanted));
    std::vector<ExportedItem> out;
    if (!r) return out;
    GVariant* root = g_variant_get_child_value(r, 1);
    collect(root, "", out);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
}

inline const ExportedItem* by_label(const std::vector<ExportedItem>& items, const std::string& label) {
    for (const auto& i : items) {
        if (i.label == label) return &i;
    }
    return nullptr;
}

// A StatusNotifier watcher on the session bus that takes the icons'
// registrations, as a desktop's panel does.
class FakeWatcher {
public:
    FakeWatcher() {
        if (!mock_.ready()) return;
        const char* iface = "org.kde.StatusNotifierWatcher";
        ready_ = mock_.add_method(iface, "RegisterStatusNotifierItem", "s", "", "") &&
                 mock_.add_property(iface, "IsStatusNotifierHostRegistered", g_variant_new_boolean(TRUE)) &&
                 mock_.add_property(iface, "ProtocolVersion", g_variant_new_int32(0));
    }
    bool ready() const { return ready_; }

    // The object paths of the icons that registered, oldest first, after
    // turning the main loop until one did (up to five seconds).
    std::vector<std::string> registered_paths() {
        pump_until([&] { return !mock_.calls("RegisterStatusNotifierItem").empty(); });
        std::vector<std::string> paths;
        for (GVariant* v : mock_.calls("RegisterStatusNotifierItem")) {
            const gchar* p = nullptr;
            g_variant_get_child(v, 0, "&s", &p);
            paths.emplace_back(p);
            g_variant_unref(v);
        }
        return paths;
    }

private:
    DBusMock mock_{"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                   {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"}};
    bool ready_ = false;
};

// This process's unique name on the session bus (where its icons live). The
// shared connection is kept for the life of the process, so that the icons
// made later use the same one.
inline std::string own_bus_name() {
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return bus ? g_dbus_connection_get_unique_name(bus) : "";
}

// Clicks the exported menu item as the desktop does.
inline void click(Client& client, const std::string& dest, const std::string& menu_path, int item_id) {
    while_pumping([&] {
        GVariant* r = client.call(dest, menu_path, "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", item_id, "clicked", g_variant_new_int32(0), 0u));
        if (r) g_variant_unref(r);
        return 0;
    });
}

}  // namespace tarvo::test
