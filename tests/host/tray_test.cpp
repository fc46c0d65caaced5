// The tray icon seen from the desktop's side: a fake StatusNotifier watcher
// on the session bus takes the icon's registration, and the icon's
// properties and exported menu are read and clicked over D-Bus.
#include "platform/tray.h"

#include <future>
#include <map>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "testkit/dbus_mock.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"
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

// Loads a PNG with gdk-pixbuf and returns the RGBA values at (x, y). If the file cannot be read it
// returns all -1, so a comparison fails instead of reading from a null image. Images with three
// channels report alpha as 255.
std::array<int, 4> png_pixel(const std::string& file, int x, int y) {
    GdkPixbuf* p = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!p) return {-1, -1, -1, -1};
    // Rows are stepped by the rowstride, which can be wider than width × channels, and pixels by
    // the channel count.
    const guchar* d = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * gdk_pixbuf_get_n_channels(p);
    std::array<int, 4> px = {d[0], d[1], d[2], gdk_pixbuf_get_n_channels(p) == 4 ? d[3] : 255};
    g_object_unref(p);
    return px;
}

// The steps follow the icon's life. It is created and registers with the watcher, then its title,
// status and PNG picture are read over D-Bus. Tooltip and picture changes are published, the
// exported menu is read, a desktop click is delivered, marks set by the program are not reported,
// and destroying the icon removes its picture folder.
TEST(TrayOnTheDesktop, RegistersShowsItsIconAndMenuAndReportsClicks) {
    TARVO_REQUIRE_PEER(test::session_bus_present(), "bus de session D-Bus");
    g_setenv("NO_AT_BRIDGE", "1", TRUE);  // no accessibility bus in this test
    TARVO_REQUIRE_PEER(gtk_init_check(nullptr, nullptr), "affichage X (Xvfb)");
    test::FakeWatcher watcher;
    TARVO_REQUIRE_PEER(watcher.ready(), "python3-dbusmock (StatusNotifierWatcher)");

    // Fresh ids come from `new_menu_item_id`. The separator has an empty id, and the help item
    // uses a fixed text id, so both kinds of id go through the exported menu.
    const std::string status = platform::new_menu_item_id(), clips = platform::new_menu_item_id(),
                      mic = platform::new_menu_item_id(), f8 = platform::new_menu_item_id(),
                      f9 = platform::new_menu_item_id();
    // Builds a `MenuItem`. By default it is enabled, unchecked and has no children.
    auto item = [](std::string id, MenuItemKind kind, std::string text, bool enabled = true, bool checked = false,
                   std::vector<MenuItem> children = {}) {
        return MenuItem{std::move(id), kind, std::move(text), enabled, checked, std::move(children)};
    };
    // The status line is disabled, the mic check item starts checked, and the submenu holds F8
    // unchecked and F9 checked. Later steps check each of these states.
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
    // Every id the tray reports as clicked is appended in order. `clicked` is captured by
    // reference and outlives the tray, which is reset before the test ends.
    auto made = platform::TrayIcon::create(tray_icon_image(kGrey), "Tarvo Studio", menu,
                                           [&](const std::string& id) { clicked.push_back(id); });
    ASSERT_TRUE(made.ok()) << made.error().text();
    auto tray = std::move(*made);

    // Exactly one registration must reach the fake watcher, and its object path is where the
    // icon's properties are read.
    const auto paths = watcher.registered_paths();
    ASSERT_EQ(paths.size(), 1u) << "the icon registers with the watcher";
    const std::string path = paths[0];
    // The icon is served on this process's own connection, so the client addresses this process's
    // bus name.
    const std::string dest = test::own_bus_name();

    Client client;
    ASSERT_NE(client.bus, nullptr);
    // Each read runs inside `while_pumping`, so this process's main loop keeps running and its own
    // icon can answer the client's call.
    EXPECT_EQ(while_pumping([&] { return client.string_property(dest, path, "Title"); }), "Tarvo Studio");
    EXPECT_EQ(while_pumping([&] { return client.string_property(dest, path, "Status"); }), "Active");
    std::string theme = while_pumping([&] { return client.string_property(dest, path, "IconThemePath"); });
    std::string icon = while_pumping([&] { return client.string_property(dest, path, "IconName"); });
    // The picture is published as a PNG named `IconName` inside `IconThemePath`. Pixel (4, 16)
    // lies on the ring, which the tray_icon test expects to be the plain state colour, so it reads
    // as the grey colour, fully opaque.
    EXPECT_EQ(png_pixel(theme + "/" + icon + ".png", 4, 16), (std::array<int, 4>{120, 135, 150, 255}));
    // The clear corner keeps alpha 0, which shows the PNG keeps transparency.
    EXPECT_EQ(png_pixel(theme + "/" + icon + ".png", 0, 0)[3], 0);

    // Status changes: tooltip and icon colour.
    tray->set_tooltip("Tarvo Studio · Enregistrement");
    ASSERT_TRUE(tray->set_icon(tray_icon_image(kCyan)));
    // An empty image is refused with false, and the cyan picture set just before stays in place.
    EXPECT_FALSE(tray->set_icon(platform::RgbaImage{}));
    EXPECT_EQ(while_pumping([&] { return client.string_property(dest, path, "Title"); }),
              "Tarvo Studio · Enregistrement");
    std::string icon2 = while_pumping([&] { return client.string_property(dest, path, "IconName"); });
    // A new picture is published under a new name, and the check below reads the cyan ring from
    // that file.
    EXPECT_NE(icon2, icon);
    EXPECT_EQ(png_pixel(theme + "/" + icon2 + ".png", 4, 16), (std::array<int, 4>{0, 229, 192, 255}));
    // Once the cyan picture is published, the grey file it replaced no longer exists in the
    // folder.
    EXPECT_FALSE(std::filesystem::exists(theme + "/" + icon + ".png")) << "the old picture is removed";

    // The exported menu.
    std::string menu_path = while_pumping([&] { return client.string_property(dest, path, "Menu"); });
    // Changing the label must keep the item disabled, as the next checks show.
    tray->set_item_text(status, "Enregistrement");
    auto items = while_pumping([&] { return layout(client, dest, menu_path); });
    ASSERT_NE(by_label(items, "Enregistrement"), nullptr);
    EXPECT_FALSE(by_label(items, "Enregistrement")->enabled);
    ASSERT_NE(by_label(items, "Mes clips"), nullptr);
    EXPECT_TRUE(by_label(items, "Mes clips")->enabled);
    ASSERT_NE(by_label(items, "Enregistrer mon micro"), nullptr);
    EXPECT_EQ(by_label(items, "Enregistrer mon micro")->toggle, 1);
    ASSERT_NE(by_label(items, "F9"), nullptr);
    // The layout reports each item's parent by label, which ties F9 to the "Touche de clip"
    // submenu.
    EXPECT_EQ(by_label(items, "F9")->parent, "Touche de clip");
    EXPECT_EQ(by_label(items, "F9")->toggle, 1);
    EXPECT_EQ(by_label(items, "F8")->toggle, 0);

    // A click from the desktop: a check item is toggled before it is reported.
    test::click(client, dest, menu_path, by_label(items, "Enregistrer mon micro")->id);
    pump_until([&] { return !clicked.empty(); });
    ASSERT_EQ(clicked, std::vector<std::string>{mic});
    // The mic item started checked, so after the click it reads unchecked: the tray flips the mark
    // before the callback runs.
    EXPECT_EQ(tray->item_checked(mic), false);

    // Marks set by the program are not clicks.
    tray->set_item_checked(f8, true);
    tray->set_item_checked(f9, false);
    // The condition is never true, so this just runs the loop for a bounded time, letting any
    // wrongly reported click arrive before the count is checked.
    pump_until([] { return false; }, 100);
    EXPECT_EQ(clicked.size(), 1u);
    EXPECT_EQ(tray->item_checked(f8), true);
    EXPECT_EQ(tray->item_checked(f9), false);
    // A plain item has no checked state, so it gives `nullopt` rather than false.
    EXPECT_EQ(tray->item_checked(clips), std::nullopt) << "not a check item";
    tray.reset();
    // Destroying the icon removes its whole picture folder, not just the current PNG.
    EXPECT_FALSE(std::filesystem::exists(theme)) << "the private icon folder goes with the icon";
}

// Without a runtime folder the icons go to the temporary folder, where any
// user may make a folder, or a link to a folder of the user's, first under a
// name that the program could pick. Neither keeps the icon from being made,
// and neither is changed nor written: each icon gets a new folder of its own.
TEST(TrayIconFolder, AFolderOrALinkMadeFirstByAnotherUserIsNeverUsed) {
    namespace fs = std::filesystem;
    // Running the other user's commands as nobody needs root and setpriv; otherwise the test
    // cannot set the folders up.
    TARVO_REQUIRE_PEER(::getuid() == 0 && fs::exists("/usr/bin/setpriv"), "root and setpriv to run as nobody");
    test::TempDir shared;  // stands for /tmp: open to every user, sticky
    // The mode is 1777 (all access plus sticky), the same as a shared temporary folder.
    fs::permissions(shared.path(), fs::perms::all | fs::perms::sticky_bit);
    // With `XDG_RUNTIME_DIR` unset and `TMPDIR` pointed at the shared folder, the icons must make
    // their folders in the shared folder.
    test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    env.set("TMPDIR", shared.path().string());
    const fs::path mine = shared / "mine";  // a folder of the user's
    fs::create_directory(mine);
    // The mode is 0755. The same mode is checked after the icons are made, to prove it was not
    // changed.
    fs::permissions(mine, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // The names of this process's first icons, made first by another user.
    const std::string base = "tarvo-studio-tray-" + std::to_string(::getpid());
    // The stem is the name prefix with this process's id. Suffixes -1 and -2 are the names taken
    // before any icon is made.
    const std::string stem = (shared / base).string();
    // As nobody, this makes `-1` a world-writable folder and `-2` a symlink to `mine`. The `2>&1`
    // gathers the shell's errors into `out` for the failure message.
    const auto made = test::run_tool("setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c " +
                                     test::shell_quote("mkdir -m 777 " + test::shell_quote(stem + "-1") + " && ln -s " +
                                                       test::shell_quote(mine.string()) + " " +
                                                       test::shell_quote(stem + "-2")) +
                                     " 2>&1");
    // `symlink_status` checks `-1` itself without following links, so a link there would not count
    // as a folder.
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(stem + "-1")) && fs::is_symlink(stem + "-2")) << made.out;
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    TARVO_REQUIRE_PEER(gtk_init_check(nullptr, nullptr), "affichage X (Xvfb)");

    std::vector<std::unique_ptr<platform::TrayIcon>> icons;
    // Two icons are made, the same number as the names taken in advance. Both must still be
    // created.
    for (int i = 0; i < 2; ++i) {
        auto icon = platform::TrayIcon::create(tray_icon_image(kGrey), "Tarvo Studio", {}, [](const std::string&) {});
        ASSERT_TRUE(icon.ok()) << icon.error().text();
        icons.push_back(std::move(*icon));
    }

    struct stat st {};
    // `lstat` looks at the entry itself, so the mode read is that of the other user's folder.
    ASSERT_EQ(::lstat((stem + "-1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u) << "the other user's folder is not changed";
    EXPECT_TRUE(fs::is_empty(stem + "-1"));
    EXPECT_TRUE(fs::is_symlink(stem + "-2"));
    EXPECT_EQ(fs::status(mine).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
    EXPECT_TRUE(fs::is_empty(mine)) << "nothing is written where the link leads";
    // The icons' own folders: private, the user's, holding their pictures.
    std::vector<fs::path> own;
    // Every other entry with the prefix is taken as one of the icons' own folders.
    for (const auto& e : fs::directory_iterator(shared.path())) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("tarvo-studio-tray-") && name != base + "-1" && name != base + "-2") own.push_back(e.path());
    }
    // Exactly one new folder per icon must exist; the taken names are not reused.
    ASSERT_EQ(own.size(), 2u);
    for (const auto& folder : own) {
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Each folder has mode 0700 and is owned by this user, and it is not empty because it
        // holds the icon's picture.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::getuid());
        EXPECT_FALSE(fs::is_empty(folder));
    }
    icons.clear();
    // Destroying the icons removes both folders.
    for (const auto& folder : own) EXPECT_FALSE(fs::exists(folder)) << "each folder goes with its icon";
}

}  // namespace
}  // namespace tarvo
