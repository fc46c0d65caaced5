// The tray icon seen from the desktop's side: a fake StatusNotifier watcher
// on the session bus takes the icon's registration, and the icon's
// properties and exported menu are read and clicked over D-Bus.
#include "platform/tray.h"

#include <future>
#include <map>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "dbus_mock.h"
#include "host/tray_icon.h"

namespace tarvo {
namespace {

using platform::MenuItem;
using platform::MenuItemKind;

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

void pump_until(const std::function<bool()>& cond, int ms = 5000) {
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

void collect(GVariant* node, const std::string& parent, std::vector<ExportedItem>& out) {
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

std::vector<ExportedItem> layout(Client& client, const std::string& dest, const std::string& menu_path) {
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

const ExportedItem* by_label(const std::vector<ExportedItem>& items, const std::string& label) {
    for (const auto& i : items) {
        if (i.label == label) return &i;
    }
    return nullptr;
}

std::array<int, 4> png_pixel(const std::string& file, int x, int y) {
    GdkPixbuf* p = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!p) return {-1, -1, -1, -1};
    const guchar* d = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
    std::array<int, 4> px = {d[0], d[1], d[2], gdk_pixbuf_get_n_channels(p) == 4 ? d[3] : 255};
    g_object_unref(p);
    return px;
}

TEST(TrayOnTheDesktop, RegistersShowsItsIconAndMenuAndReportsClicks) {
    TARVO_REQUIRE_PEER(test::session_bus_present(), "bus de session D-Bus");
    g_setenv("NO_AT_BRIDGE", "1", TRUE);  // no accessibility bus in this test
    TARVO_REQUIRE_PEER(gtk_init_check(nullptr, nullptr), "affichage X (Xvfb)");
    test::DBusMock watcher("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           {"org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"});
    TARVO_REQUIRE_PEER(watcher.ready(), "python3-dbusmock (StatusNotifierWatcher)");
    ASSERT_TRUE(watcher.add_method("org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", "s", "", ""));
    ASSERT_TRUE(watcher.add_property("org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered",
                                     g_variant_new_boolean(TRUE)));
    ASSERT_TRUE(watcher.add_property("org.kde.StatusNotifierWatcher", "ProtocolVersion", g_variant_new_int32(0)));

    const std::string status = platform::new_menu_item_id(), clips = platform::new_menu_item_id(),
                      mic = platform::new_menu_item_id(), f8 = platform::new_menu_item_id(),
                      f9 = platform::new_menu_item_id();
    auto item = [](std::string id, MenuItemKind kind, std::string text, bool enabled = true, bool checked = false,
                   std::vector<MenuItem> children = {}) {
        return MenuItem{std::move(id), kind, std::move(text), enabled, checked, std::move(children)};
    };
    std::vector<MenuItem> menu = {
        item(status, MenuItemKind::Plain, "Démarrage…", false),
        item("", MenuItemKind::Separator, ""),
        item(clips, MenuItemKind::Plain, "Mes clips"),
        item(mic, MenuItemKind::Check, "Enregistrer mon micro", true, true),
        item(platform::new_menu_item_id(), MenuItemKind::Submenu, "Touche de clip", true, false,
             {item(f8, MenuItemKind::Check, "F8"), item(f9, MenuItemKind::Check, "F9", true, true)}),
        item("help", MenuItemKind::Plain, "Aide et installation"),
    };
    std::vector<std::string> clicked;
    auto made = platform::TrayIcon::create(tray_icon_image(kGrey), "Tarvo Studio", menu,
                                           [&](const std::string& id) { clicked.push_back(id); });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<platform::TrayIcon>>(made)) << std::get<std::string>(made);
    auto tray = std::move(std::get<std::unique_ptr<platform::TrayIcon>>(made));

    pump_until([&] { return !watcher.calls("RegisterStatusNotifierItem").empty(); });
    auto regs = watcher.calls("RegisterStatusNotifierItem");
    ASSERT_EQ(regs.size(), 1u) << "the icon registers with the watcher";
    const gchar* path_c = nullptr;
    g_variant_get_child(regs[0], 0, "&s", &path_c);
    const std::string path = path_c;
    g_variant_unref(regs[0]);
    const std::string dest = g_dbus_connection_get_unique_name(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));

    Client client;
    ASSERT_NE(client.bus, nullptr);
    EXPECT_EQ(while_pumping([&] { return client.string_property(dest, path, "Title"); }), "Tarvo Studio");
    EXPECT_EQ(while_pumping([&] { return client.string_property(dest, path, "Status"); }), "Active");
    std::string theme = while_pumping([&] { return client.string_property(dest, path, "IconThemePath"); });
    std::string icon = while_pumping([&] { return client.string_property(dest, path, "IconName"); });
    EXPECT_EQ(png_pixel(theme + "/" + icon + ".png", 4, 16), (std::array<int, 4>{120, 135, 150, 255}));
    EXPECT_EQ(png_pixel(theme + "/" + icon + ".png", 0, 0)[3], 0);

    // Status changes: tooltip and icon colour.
    tray->set_tooltip("Tarvo Studio · Enregistrement");
    ASSERT_TRUE(tray->set_icon(tray_icon_image(kCyan)));
    EXPECT_FALSE(tray->set_icon(platform::RgbaImage{}));
    EXPECT_EQ(while_pumping([&] { return client.string_property(dest, path, "Title"); }),
              "Tarvo Studio · Enregistrement");
    std::string icon2 = while_pumping([&] { return client.string_property(dest, path, "IconName"); });
    EXPECT_NE(icon2, icon);
    EXPECT_EQ(png_pixel(theme + "/" + icon2 + ".png", 4, 16), (std::array<int, 4>{0, 229, 192, 255}));
    EXPECT_FALSE(std::filesystem::exists(theme + "/" + icon + ".png")) << "the old picture is removed";

    // The exported menu.
    std::string menu_path = while_pumping([&] { return client.string_property(dest, path, "Menu"); });
    tray->set_item_text(status, "Enregistrement");
    auto items = while_pumping([&] { return layout(client, dest, menu_path); });
    ASSERT_NE(by_label(items, "Enregistrement"), nullptr);
    EXPECT_FALSE(by_label(items, "Enregistrement")->enabled);
    ASSERT_NE(by_label(items, "Mes clips"), nullptr);
    EXPECT_TRUE(by_label(items, "Mes clips")->enabled);
    ASSERT_NE(by_label(items, "Enregistrer mon micro"), nullptr);
    EXPECT_EQ(by_label(items, "Enregistrer mon micro")->toggle, 1);
    ASSERT_NE(by_label(items, "F9"), nullptr);
    EXPECT_EQ(by_label(items, "F9")->parent, "Touche de clip");
    EXPECT_EQ(by_label(items, "F9")->toggle, 1);
    EXPECT_EQ(by_label(items, "F8")->toggle, 0);

    // A click from the desktop: a check item is toggled before it is reported.
    int mic_id = by_label(items, "Enregistrer mon micro")->id;
    while_pumping([&] {
        GVariant* r = client.call(dest, menu_path, "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", mic_id, "clicked", g_variant_new_int32(0), 0u));
        if (r) g_variant_unref(r);
        return 0;
    });
    pump_until([&] { return !clicked.empty(); });
    ASSERT_EQ(clicked, std::vector<std::string>{mic});
    EXPECT_EQ(tray->item_checked(mic), false);

    // Marks set by the program are not clicks.
    tray->set_item_checked(f8, true);
    tray->set_item_checked(f9, false);
    pump_until([] { return false; }, 100);
    EXPECT_EQ(clicked.size(), 1u);
    EXPECT_EQ(tray->item_checked(f8), true);
    EXPECT_EQ(tray->item_checked(f9), false);
    EXPECT_EQ(tray->item_checked(clips), std::nullopt) << "not a check item";
    tray.reset();
    EXPECT_FALSE(std::filesystem::exists(theme)) << "the private icon folder goes with the icon";
}

}  // namespace
}  // namespace tarvo
