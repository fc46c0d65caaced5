// The program seen from the desktop's side of the session bus: its
// connection found by its process id, its tray icon's exported menu read and
// clicked the way a StatusNotifier host does.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace tarvo::test {

// Holds one session bus connection for its lifetime. Every query goes through call, which returns
// null when there is no bus or the call fails, so each public method reports failure as nullopt or
// false.
class DesktopBus {
public:
    // Errors are dropped: when the bus cannot be reached, bus_ stays null and connected() reports
    // false.
    DesktopBus() { bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }
    ~DesktopBus() {
        if (bus_) g_object_unref(bus_);
    }
    // The destructor drops the one reference it holds, so a copy would drop it twice.
    DesktopBus(const DesktopBus&) = delete;
    DesktopBus& operator=(const DesktopBus&) = delete;

    bool connected() const { return bus_ != nullptr; }

    // The unique name of the process's first connection; nothing when it has none.
    std::optional<std::string> name_of(pid_t pid) {
        // ListNames returns every name on the bus. The loop asks for the owning pid of unique
        // names only, those starting with ':', and stops at the first match.
        GVariant* names = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                               nullptr);
        if (!names) return std::nullopt;
        std::optional<std::string> found;
        GVariantIter* it = nullptr;
        g_variant_get(names, "(as)", &it);
        const gchar* name = nullptr;
        while (!found && g_variant_iter_loop(it, "&s", &name)) {
            if (name[0] != ':') continue;
            GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", name));
            // A name can vanish between the listing and this query. When that happens its call
            // fails and the name is skipped.
            if (!r) continue;
            guint32 owner = 0;
            g_variant_get(r, "(u)", &owner);
            g_variant_unref(r);
            if (static_cast<pid_t>(owner) == pid) found = name;
        }
        g_variant_iter_free(it);
        g_variant_unref(names);
        return found;
    }

    // A text or object-path property; nothing when it cannot be read.
    std::optional<std::string> text_property(const std::string& dest, const std::string& path, const char* iface,
                                             const char* name) {
        // Properties.Get wraps the value in a variant, "(v)". Only string or object-path values
        // yield text; any other type gives nullopt.
        GVariant* r = call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
        if (!r) return std::nullopt;
        GVariant* boxed = nullptr;
        g_variant_get(r, "(v)", &boxed);
        std::optional<std::string> out;
        if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH))
            out = g_variant_get_string(boxed, nullptr);
        g_variant_unref(boxed);
        g_variant_unref(r);
        return out;
    }

    // The id of the first menu item with this label; nothing when none has it.
    std::optional<int> menu_item(const std::string& dest, const std::string& menu_path, const std::string& label) {
        // An empty name list asks for all properties. A parent of 0 with a depth of -1 asks for
        // the whole tree.
        const gchar* wanted[] = {nullptr};
        GVariant* r = call(dest, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, wanted));
        if (!r) return std::nullopt;
        // The reply is (u(ia{sv}av)); child 1 is the root layout node.
        GVariant* root = g_variant_get_child_value(r, 1);
        auto found = find(root, label);
        g_variant_unref(root);
        g_variant_unref(r);
        return found;
    }

    bool click(const std::string& dest, const std::string& menu_path, int id) {
        // The Event arguments are the item id, "clicked", an int32 0 as data, and a timestamp of
        // 0. The result tells only whether the call was answered.
        GVariant* r = call(dest, menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (r) g_variant_unref(r);
        return r != nullptr;
    }

private:
    GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                   GVariant* args) {
        if (!bus_) return nullptr;
        // Waits up to 5000 ms, and any error is dropped.
        return g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }

    // Searches depth-first in pre-order and returns the first match. Id 0 is the root container
    // rather than an item, so it is never matched. Each child is boxed in a variant and is unboxed
    // before the recursive call.
    static std::optional<int> find(GVariant* node, const std::string& label) {
        int id = 0;
        GVariant* props = nullptr;
        GVariant* children = nullptr;
        g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
        std::optional<int> found;
        const gchar* text = nullptr;
        if (id != 0 && g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
        for (gsize i = 0; !found && i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            found = find(child, label);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(props);
        g_variant_unref(children);
        return found;
    }

    GDBusConnection* bus_ = nullptr;
};

}  // namespace tarvo::test
