// The tray icon seen from the desktop's side: a fake StatusNotifier watcher
// on the session bus takes the icon's registration, and the icon's
// properties and exported menu are read and clicked over D-Bus.
#include "platform/tray.h"

#include <future>
#include <map>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "testkit/dbus_mock.h"
#include "testkit/status_notifier_client.h"
#include "host/tray_icon.h"

namespace tarvo {
namespace {

using test::by_label;
using test::Client;
using test::layout;
using test::pump_until;
using test::while_pumping;
using platform::MenuItem;
using platform::MenuItemKind;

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
    test::FakeWatcher watcher;
    TARVO_REQUIRE_PEER(watcher.ready(), "python3-dbusmock (StatusNotifierWatcher)");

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
    ASSERT_TRUE(made.ok()) << made.error().text();
    auto tray = std::move(*made);

    const auto paths = watcher.registered_paths();
    ASSERT_EQ(paths.size(), 1u) << "the icon registers with the watcher";
    const std::string path = paths[0];
    const std::string dest = test::own_bus_name();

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
    test::click(client, dest, menu_path, by_label(items, "Enregistrer mon micro")->id);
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
