/*
 * Tests the tray in four layers. First come the pure parts: menu rows built from a Config, unique
 * item ids, the tooltip, the account texts and the help address. Next come event reactions on the
 * LoopTest fixture with no icon, then fatal start-up paths as death tests. Last, TrayOnDesktop
 * runs the real icon; it needs a session bus, an X display, a private X server for key grabs and a
 * fake StatusNotifier watcher. It reads the exported menu back over the bus as a desktop would,
 * clicks items through dbusmenu and hands the posted Menu events to handle_loop_event itself,
 * while the final test drives a real EventLoop from another thread.
 */
#include "host/tray_control.h"

#include "bus/work_gate.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtk/gtk.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8_text.h"
#include "core/paths.h"
#include "host/event_loop.h"
#include "host/hotkey.h"
#include "host/loop_handler.h"
#include "host/open_folder.h"
#include "app/setting_change.h"
#include "loop_fixture.h"
#include "other_x_client.h"
#include "testkit/status_notifier_client.h"

namespace tarvo {
namespace {

using json = nlohmann::json;
using platform::MenuItem;
using platform::MenuItemKind;

// ---- The menu as built, the tooltip and the account texts ----

TEST(TrayMenuItems, TheMenuTopToBottomWithItsFirstState) {
    // The expected rows mirror this config: the setting checks follow auto_upload, auto_kill, mic
    // and overlay, and engine "obs" checks the last setting. The rows whose text depends on the
    // account or the key (account, clip now, link) are still empty. The third argument is what the
    // autostart row shows: true here checks it, and the later call with false leaves it unchecked.
    const TrayItemIds ids = new_tray_item_ids();
    Config config = default_config();
    config.auto_kill = false;
    config.mic = true;
    config.overlay = false;
    config.engine = "obs";
    config.hotkey = "F10";
    const auto items = tray_menu_items(ids, config, true);

    struct Row {
        MenuItemKind kind;
        std::string id, text;
        bool enabled, checked;
    };
    const std::vector<Row> expected = {
        {MenuItemKind::Plain, ids.status, "Démarrage…", false, false},
        {MenuItemKind::Plain, ids.account, "", false, false},
        {MenuItemKind::Separator, "", "", true, false},
        {MenuItemKind::Plain, ids.clips, "Mes clips", true, false},
        {MenuItemKind::Plain, ids.clip_now, "", true, false},
        {MenuItemKind::Plain, ids.stream, "Activer le stream", true, false},
        {MenuItemKind::Plain, ids.profile, "Ma fiche joueur", true, false},
        {MenuItemKind::Plain, ids.folder, "Ouvrir le dossier des clips", true, false},
        {MenuItemKind::Separator, "", "", true, false},
        {MenuItemKind::Check, ids.settings[0].id, "Envoyer mes clips sur ma fiche", true, true},
        {MenuItemKind::Check, ids.settings[1].id, "Clip auto de mes kills sur le serveur Tarvo", true, false},
        {MenuItemKind::Check, ids.settings[2].id, "Enregistrer mon micro", true, true},
        {MenuItemKind::Check, ids.settings[3].id, "Bandeau « Clip enregistré » en jeu", true, false},
        {MenuItemKind::Submenu, items[13].id, "Touche de clip", true, false},
        {MenuItemKind::Check, ids.settings[4].id, "Lancer à l'ouverture de session", true, true},
        {MenuItemKind::Check, ids.settings[5].id, "Enregistrer avec OBS plutôt qu'avec Tarvo Studio", true, true},
        {MenuItemKind::Separator, "", "", true, false},
        {MenuItemKind::Plain, ids.link, "", true, false},
        {MenuItemKind::Plain, "help", "Aide et installation", true, false},
        {MenuItemKind::Plain, ids.quit, "Quitter", true, false},
    };
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].kind, expected[i].kind) << i;
        EXPECT_EQ(items[i].id, expected[i].id) << i;
        EXPECT_EQ(items[i].text, expected[i].text) << i;
        EXPECT_EQ(items[i].enabled, expected[i].enabled) << i;
        EXPECT_EQ(items[i].checked, expected[i].checked) << i;
    }
    // The submenu's id is read back from the built items, so its row only pins kind, text and
    // flags; this line makes sure that id is not empty.
    EXPECT_FALSE(items[13].id.empty());
    // ids.settings pairs each check row with its config key in menu order, skipping the hot-key
    // submenu that sits between overlay and autostart.
    const std::vector<std::string> keys = {"auto_upload", "auto_kill", "mic", "overlay", "autostart", "obs"};
    for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(ids.settings[i].key, keys[i]);

    // The hot-key submenu checks the configured key, by its exact text only.
    for (const char* hotkey : {"F8", "F9", "F10", "F11", "F12", "f9", ""}) {
        // Matching is an exact string compare: "f9" and the empty key check no row, and F12, which
        // is not one of the four submenu names, checks none either.
        config.hotkey = hotkey;
        const auto sub = tray_menu_items(ids, config, false)[13].children;
        ASSERT_EQ(sub.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(sub[i].kind, MenuItemKind::Check);
            EXPECT_EQ(sub[i].id, ids.hotkeys[i]);
            EXPECT_EQ(sub[i].text, kHotkeyNames[i]);
            EXPECT_EQ(sub[i].checked, kHotkeyNames[i] == hotkey) << hotkey << " " << i;
        }
    }
    EXPECT_FALSE(tray_menu_items(ids, config, false)[14].checked) << "autostart entry absent";
}

// n counts every insert, so set size equal to n proves no duplicate within one id set or across
// the two calls. The fixed "help" id must stay outside the generated ones.
TEST(TrayMenuItems, IdsAreUniqueAcrossMenus) {
    const TrayItemIds a = new_tray_item_ids(), b = new_tray_item_ids();
    std::set<std::string> all;
    size_t n = 0;
    for (const auto* ids : {&a, &b}) {
        for (const auto& id : {ids->status, ids->account, ids->clips, ids->clip_now, ids->stream, ids->profile,
                               ids->folder, ids->link, ids->quit}) {
            all.insert(id), ++n;
        }
        for (const auto& id : ids->hotkeys) all.insert(id), ++n;
        for (const auto& s : ids->settings) all.insert(s.id), ++n;
    }
    EXPECT_EQ(all.size(), n);
    EXPECT_EQ(all.count("help"), 0u);
}

// The limit is 120 characters counted as code points, prefix included. "Tarvo Studio · " is 15
// characters, so 105 ASCII letters fit whole (15 + 105 = 120) while 106 are cut to 120. 200 two-
// and three-byte characters are cut at 120 without splitting a sequence, and invalid bytes come
// out as valid UTF-8.
TEST(TrayTooltip, PrefixedAndCutToHundredTwentyCharacters) {
    EXPECT_EQ(tray_tooltip("Enregistrement"), "Tarvo Studio · Enregistrement");
    EXPECT_EQ(tray_tooltip(""), "Tarvo Studio · ");

    std::string status;
    for (int i = 0; i < 100; ++i) status += "é€";  // 200 characters of 2 and 3 bytes
    const std::string tip = tray_tooltip(status);
    EXPECT_EQ(utf8_length(tip), 120u);
    EXPECT_TRUE(is_valid_utf8(tip)) << "no sequence is cut";
    EXPECT_EQ(tip.rfind("Tarvo Studio · é€", 0), 0u);
    EXPECT_EQ(tray_tooltip(std::string(105, 'a')).size(), std::string("Tarvo Studio · ").size() + 105);
    EXPECT_EQ(utf8_length(tray_tooltip(std::string(106, 'a'))), 120u);

    const std::string broken = tray_tooltip("a\xff\xfe" "b");
    EXPECT_TRUE(is_valid_utf8(broken));
}

// An empty token gives the unlinked texts even when a name is set. A linked account with an empty
// name gets the generic label, and in each case the clip-now text carries the configured key.
TEST(AccountTexts, LinkedUnlinkedAndTheClipKey) {
    struct Case {
        std::string token, name, hotkey;
        AccountTexts texts;
    };
    const Case cases[] = {
        {"tok", "Kali", "F9", {"Fiche : Kali", "Délier ce PC", "Clipper maintenant (F9)"}},
        {"tok", "", "F10", {"Fiche : compte Steam lié", "Délier ce PC", "Clipper maintenant (F10)"}},
        {"", "Kali", "F12", {"Compte non lié", "Lier mon compte Steam", "Clipper maintenant (F12)"}},
    };
    for (const auto& c : cases) {
        Config config = default_config();
        config.token = c.token;
        config.name = c.name;
        config.hotkey = c.hotkey;
        const AccountTexts t = account_texts(config);
        EXPECT_EQ(t.label, c.texts.label);
        EXPECT_EQ(t.link, c.texts.link);
        EXPECT_EQ(t.clip_now, c.texts.clip_now);
    }
}

TEST(HelpAddress, TheSitesStudioPage) { EXPECT_EQ(help_address(), "https://orvane.fr/studio/"); }

// ---- Reactions that need no tray icon ----

class TrayReactionTest : public test::LoopTest {
protected:
    // apply_setting is assigned after add_shell_services, so it is the setting handler in effect
    // whatever the shell services set.
    TrayReactionTest() {
        add_shell_services(ctx.services);
        ctx.services.apply_setting = apply_setting;
    }

    // Drains every queued engine command without blocking and keeps only the SaveClip ones, so
    // each call sees just the saves sent since the previous call.
    std::vector<engine_cmd::SaveClip> saves() {
        std::vector<engine_cmd::SaveClip> out;
        EngineCommand c;
        while (engine.try_recv(c) == RecvStatus::Ok) {
            if (auto* s = std::get_if<engine_cmd::SaveClip>(&c)) out.push_back(*s);
        }
        return out;
    }
};

// A save needs both the registered id and a key-down: a release of id 4 and a press of id 5 do
// nothing. Once hotkey_id is reset, even a press of id 4 is ignored.
TEST_F(TrayReactionTest, OnlyAPressOfTheRegisteredKeySavesWithABeep) {
    ctx.hotkey_id = 4;
    handle(ev::HotKey{4, false});
    handle(ev::HotKey{5, true});
    EXPECT_TRUE(saves().empty());
    EXPECT_EQ(beeps, 0);
    handle(ev::HotKey{4, true});
    auto got = saves();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].trigger, "hotkey");
    EXPECT_TRUE(got[0].kills.empty());
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(page->of_type("state").empty()) << "the hot key pushes no state";

    ctx.hotkey_id.reset();  // no key registered: nothing matches
    handle(ev::HotKey{4, true});
    EXPECT_TRUE(saves().empty());
}

// A press counts as work under way from the moment the key went down: the
// save it asks for carries the press's own pass, so an end or an update
// that comes while the press waits in the queue waits for its clip. Without
// one (a key reported without it) the save takes one when it is sent.
TEST_F(TrayReactionTest, ThePressesPassGoesWithItsSave) {
    ctx.hotkey_id = 4;
    // After the save and the test's copy drop the press's pass, the ClipSave count is back to 0,
    // so the save held only that pass. The second press has none, so the save takes a fresh one,
    // counted as 1 while got still holds it.
    SharedWorkPass pressed = work_gate().enter_shared(WorkKind::ClipSave);
    handle(ev::HotKey{4, true, pressed});
    auto got = saves();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pass, pressed);
    got.clear();
    pressed.reset();
    EXPECT_EQ(work_gate().counts().of(WorkKind::ClipSave), 0);

    handle(ev::HotKey{4, true});
    got = saves();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].pass);
    EXPECT_EQ(work_gate().counts().of(WorkKind::ClipSave), 1);
}

TEST_F(TrayReactionTest, OnlyALeftButtonReleaseOnTheIconOpensTheWindow) {
    // With no window, a left press, a right click, a double click and an enter all leave
    // windows_created at 0. Only a left release creates one, and it pushes exactly one state
    // message without ending the loop.
    ctx.window.reset();
    for (const ev::Tray& other : {ev::Tray{"click", "left", true}, ev::Tray{"click", "right", false},
                                  ev::Tray{"double_click", "left", false}, ev::Tray{"enter", "", false}}) {
        handle(other);
    }
    EXPECT_EQ(windows_created, 0);
    handle(ev::Tray{"click", "left", false});
    EXPECT_EQ(windows_created, 1);
    EXPECT_EQ(page->of_type("state").size(), 1u);
    EXPECT_FALSE(control.exit);
}

TEST_F(TrayReactionTest, HelpAndUnknownItemsStillPushState) {
    // Help sends the help address to the browser recorder and an unknown id is ignored. Yet each
    // of the two events pushes a state message, and neither ends the loop.
    handle(ev::Menu{"help"});
    EXPECT_EQ(browser.texts(), std::vector<std::string>{"https://orvane.fr/studio/"});
    handle(ev::Menu{"no-such-item"});
    EXPECT_EQ(page->of_type("state").size(), 2u);
    EXPECT_FALSE(control.exit);
}

// ---- Fatal start-up failures ----

TEST(TrayFatal, NoHotKeyManagerStopsTheProgram) {
    // The threadsafe style re-runs the test binary for the child process. The child must exit with
    // EXIT_FAILURE, and stderr must contain the error's text after "raccourcis clavier : ".
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(expect_hotkey_manager(platform::PlatformError{111, "pas d'affichage X11 : :4095",
                                                              platform::ErrorKind::NoDisplay}),
                ::testing::ExitedWithCode(EXIT_FAILURE), "raccourcis clavier : pas d'affichage X11 : :4095");
}

TEST(TrayFatal, NoTrayIconStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With DISPLAY at :4095 and no Wayland display, start_tray is expected to fail to show an icon
    // and exit with an error starting "icône de notification : ". Only the config, stream and
    // proxy of the context are filled.
    test::ScopedEnv display("DISPLAY", ":4095");
    test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    AppContext ctx;
    ctx.config = std::make_shared<SharedConfig>(default_config());
    ctx.stream = std::make_shared<StreamState>();
    ctx.proxy = std::make_shared<test::RecordingProxy>();
    EXPECT_EXIT(start_tray(ctx), ::testing::ExitedWithCode(EXIT_FAILURE), "icône de notification : ");
}

// ---- On a desktop: X server, session bus, StatusNotifier watcher ----

class TrayOnDesktop : public test::TempHomeTest {
protected:
    // Each peer is checked in turn, and the test is skipped at the first one missing.
    // NO_AT_BRIDGE=1 keeps GTK from starting its accessibility bridge.
    void SetUp() override {
        TARVO_REQUIRE_PEER(test::session_bus_present(), "bus de session D-Bus");
        g_setenv("NO_AT_BRIDGE", "1", TRUE);
        // The toolkit stays on the shared display for the life of the
        // process; the keys are grabbed and pressed on a display of this
        // test's own.
        TARVO_REQUIRE_PEER(gtk_init_check(nullptr, nullptr), "affichage X (Xvfb)");
        x_.emplace();
        TARVO_REQUIRE_PEER(x_->ok(), "Xvfb");
        watcher_ = std::make_unique<test::FakeWatcher>();
        TARVO_REQUIRE_PEER(watcher_->ready(), "python3-dbusmock (StatusNotifierWatcher)");

        // Engine commands go to an unbounded channel whose receiver the tests drain. Beeps are
        // counted, while banners and relaunch do nothing. Autostart always reads as off, which is
        // why the autostart row is shown unchecked.
        auto [tx, rx] = unbounded_channel<EngineCommand>();
        ctx.engine = std::move(tx);
        engine = std::move(rx);
        ctx.config = config;
        ctx.stream = std::make_shared<StreamState>();
        ctx.proxy = proxy;
        ctx.hotkeys = expect_hotkey_manager(platform::HotKeyManager::create());
        ctx.services.autostart_enabled = [] { return false; };
        ctx.services.beep = [this] { ++beeps; };
        ctx.services.banner = [](std::string_view, std::string_view, BannerKind) {};
        ctx.services.relaunch = [](bool) {};
        add_shell_services(ctx.services);
        ctx.services.apply_setting = apply_setting;
    }
    void TearDown() override {
        ctx.tray.reset();
        ctx.hotkeys.reset();
    }

    // Changes the shared config only while holding its mutex.
    void set_config(const std::function<void(Config&)>& change) {
        std::lock_guard lock(config->mutex());
        change(config->locked());
    }

    // Where the icon and its menu are on the bus, once it registered.
    bool resolve() {
        // Looks up the icon once: exactly one item must have registered with the watcher, and its
        // Menu property gives the menu's object path. Later calls reuse both paths, and each bus
        // read runs under while_pumping.
        if (menu_path_.empty()) {
            const auto paths = watcher_->registered_paths();
            EXPECT_EQ(paths.size(), 1u);
            if (paths.empty()) return false;
            item_path_ = paths[0];
            menu_path_ = test::while_pumping([&] { return client_.string_property(dest_, item_path_, "Menu"); });
        }
        return true;
    }
    // The exported menu as the desktop reads it.
    std::vector<test::ExportedItem> menu() {
        if (!resolve()) return {};
        return test::while_pumping([&] { return test::layout(client_, dest_, menu_path_); });
    }
    std::string title() {
        if (!resolve()) return {};
        return test::while_pumping([&] { return client_.string_property(dest_, item_path_, "Title"); });
    }
    // Clicks the item as the desktop does and hands the posted Menu event to the loop's handler.
    void click(const std::string& label) {
        // Notes how many Menu events the proxy had, clicks over the bus, and pumps until one more
        // arrives. It then checks that exactly one arrived and handles that last event the way the
        // loop would.
        const auto items = menu();
        const auto* item = test::by_label(items, label);
        ASSERT_NE(item, nullptr) << label;
        const size_t before = proxy->of<ev::Menu>().size();
        test::click(client_, dest_, menu_path_, item->id);
        test::pump_until([&] { return proxy->of<ev::Menu>().size() > before; });
        const auto posted = proxy->of<ev::Menu>();
        ASSERT_EQ(posted.size(), before + 1) << label;
        LoopEvent e{AppEvent{posted.back()}};
        handle_loop_event(ctx, e, control);
    }
    // Valid only once Started has created the tray; a tray of another type makes the reference
    // dynamic_cast throw std::bad_cast.
    TrayControl& tray() { return dynamic_cast<TrayControl&>(*ctx.tray); }

    std::optional<test::PrivateXServer> x_;
    std::unique_ptr<test::FakeWatcher> watcher_;
    test::Client client_;
    std::string dest_ = test::own_bus_name();
    std::string item_path_, menu_path_;
    SharedConfigPtr config = std::make_shared<SharedConfig>(default_config());
    std::shared_ptr<test::RecordingProxy> proxy = std::make_shared<test::RecordingProxy>();
    Receiver<EngineCommand> engine;
    AppContext ctx;
    LoopControl control;
    test::RecordingNotifier notifier;
    test::RecordingBrowser browser;
    int beeps = 0;
};

// The part of an exported item the tests compare. Per the expected tables, toggle is -1 for rows
// with no mark, 0 for unchecked and 1 for checked, and parent is the enclosing submenu's label.
struct Shown {
    std::string label;
    bool enabled;
    int toggle;
    std::string parent;
    bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << '{' << s.label << ", " << s.enabled << ", " << s.toggle << ", " << s.parent << '}';
}
std::vector<Shown> shown(const std::vector<test::ExportedItem>& items) {
    // Keeps only items with a non-empty label, so unlabeled entries such as separators drop out of
    // the comparison.
    std::vector<Shown> out;
    for (const auto& i : items) {
        if (!i.label.empty()) out.push_back({i.label, i.enabled, i.toggle, i.parent});
    }
    return out;
}

TEST_F(TrayOnDesktop, StartBuildsTheMenuRegistersTheKeyAndTellsWhereToFindIt) {
    set_config([](Config& c) {
        c.hotkey = "F12";
        c.auto_kill = false;
        c.engine = "obs";
    });
    ctx.hotkey = hotkey_code("F12");
    // F9 stands for F12, and another application holds it.
    test::OtherXClient other;
    // The key is already held before Started, so registration fails. The tray must still be built
    // with hotkey_id left empty, and the notifier first says the key is taken, then gives the hint
    // for an unlinked account.
    ASSERT_TRUE(other.grab(test::kKeysymF9));
    LoopEvent first{loop_ev::Started{}};
    handle_loop_event(ctx, first, control);
    ASSERT_TRUE(ctx.tray);
    EXPECT_FALSE(ctx.hotkey_id) << "the program goes on without a hot key";

    EXPECT_EQ(title(), "Tarvo Studio");
    // Auto-upload and overlay are checked by default. No key in the submenu is checked, since F12
    // is not among its four, and the account rows show the unlinked texts.
    const std::vector<Shown> expected = {
        {"Démarrage…", false, -1, ""},
        {"Compte non lié", false, -1, ""},
        {"Mes clips", true, -1, ""},
        {"Clipper maintenant (F12)", true, -1, ""},
        {"Activer le stream", true, -1, ""},
        {"Ma fiche joueur", true, -1, ""},
        {"Ouvrir le dossier des clips", true, -1, ""},
        {"Envoyer mes clips sur ma fiche", true, 1, ""},
        {"Clip auto de mes kills sur le serveur Tarvo", true, 0, ""},
        {"Enregistrer mon micro", true, 1, ""},
        {"Bandeau « Clip enregistré » en jeu", true, 1, ""},
        {"Touche de clip", true, -1, ""},
        {"F8", true, 0, "Touche de clip"},
        {"F9", true, 0, "Touche de clip"},
        {"F10", true, 0, "Touche de clip"},
        {"F11", true, 0, "Touche de clip"},
        {"Lancer à l'ouverture de session", true, 0, ""},
        {"Enregistrer avec OBS plutôt qu'avec Tarvo Studio", true, 1, ""},
        {"Lier mon compte Steam", true, -1, ""},
        {"Aide et installation", true, -1, ""},
        {"Quitter", true, -1, ""},
    };
    EXPECT_EQ(shown(menu()), expected);
    EXPECT_EQ(notifier.texts(),
              (std::vector<std::string>{
                  "La touche F12 est déjà prise par une autre appli. Choisis-en une autre dans les réglages.",
                  "Clique sur mon icône près de l'horloge pour ouvrir Mes clips et lier ton compte Steam."}));

    // The engine's status: item, tooltip cut to 120 characters.
    ctx.tray->set_status(std::string(200, 's'), kCyan);
    EXPECT_EQ(utf8_length(title()), 120u);
    EXPECT_NE(test::by_label(menu(), std::string(200, 's')), nullptr);
    ctx.tray->set_stream_item(StreamPhase::Live);
    EXPECT_NE(test::by_label(menu(), "Arrêter le stream"), nullptr);
}

TEST_F(TrayOnDesktop, ClicksOnSettingAndKeyItemsChangeTheSettings) {
    LoopEvent first{loop_ev::Started{}};
    handle_loop_event(ctx, first, control);
    ASSERT_TRUE(ctx.hotkey_id);

    // The click flips the mark: the saved config has mic off, and the exported item then shows 0.
    click("Enregistrer mon micro");
    ASSERT_TRUE(wait_config_saved(*ctx.config, std::chrono::seconds(20)));
    EXPECT_FALSE(load_config().mic) << "saved with the item's new mark";
    EXPECT_EQ(test::by_label(menu(), "Enregistrer mon micro")->toggle, 0);

    // Choosing F10 saves it, moves the single check to F10 and renames the clip-now item to carry
    // the new key.
    click("F10");
    ASSERT_TRUE(wait_config_saved(*ctx.config, std::chrono::seconds(20)));
    EXPECT_EQ(load_config().hotkey, "F10");
    auto items = menu();
    EXPECT_EQ(test::by_label(items, "F10")->toggle, 1);
    EXPECT_EQ(test::by_label(items, "F9")->toggle, 0) << "one key checked";
    EXPECT_NE(test::by_label(items, "Clipper maintenant (F10)"), nullptr);

    // Another application holds F11: the items check F10 again.
    test::OtherXClient other;
    ASSERT_TRUE(other.grab(0xffc8));
    // With the key held elsewhere, choosing F11 still saves, but the saved key stays F10, the
    // marks return to F10 and the notifier says the key is taken. Three clicks posted three Menu
    // events.
    click("F11");
    ASSERT_TRUE(wait_config_saved(*ctx.config, std::chrono::seconds(20)));
    EXPECT_EQ(load_config().hotkey, "F10");
    items = menu();
    EXPECT_EQ(test::by_label(items, "F11")->toggle, 0);
    EXPECT_EQ(test::by_label(items, "F10")->toggle, 1);
    EXPECT_EQ(notifier.texts().back(), "La touche F11 est déjà prise par une autre appli.");
    EXPECT_FALSE(control.exit);
    EXPECT_EQ(proxy->of<ev::Menu>().size(), 3u);
}

TEST_F(TrayOnDesktop, PlainItems) {
    set_config([](Config& c) {
        c.token = "tok";
        c.name = "Kali";
    });
    // Linked: the stream state is asked of a site that is not there.
    test::ScopedEnv api("TARVO_STUDIO_API", "http://127.0.0.1:9/api");
    // With show_at_start, Started creates the window at once. Since the account is linked too, no
    // hint is sent.
    ctx.show_at_start = true;
    int windows = 0;
    ctx.services.create_window = [&](AppContext&) -> PageWindowPtr {
        ++windows;
        return std::make_unique<test::RecordingWindow>(1, std::make_shared<test::PageLog>());
    };
    LoopEvent first{loop_ev::Started{}};
    handle_loop_event(ctx, first, control);
    EXPECT_EQ(windows, 1) << "shown at start";
    EXPECT_TRUE(notifier.texts().empty()) << "linked and shown: no hint";
    EXPECT_NE(test::by_label(menu(), "Fiche : Kali"), nullptr);

    auto handle_menu = [&](const std::string& id) {
        LoopEvent e{AppEvent{ev::Menu{id}}};
        handle_loop_event(ctx, e, control);
    };
    // The menu's clip-now sends the same save, triggered "hotkey", as the key does, but without
    // the beep.
    handle_menu(tray().ids().clip_now);
    EngineCommand cmd;
    ASSERT_EQ(engine.try_recv(cmd), RecvStatus::Ok);
    EXPECT_EQ(std::get<engine_cmd::SaveClip>(cmd).trigger, "hotkey");
    EXPECT_EQ(beeps, 0) << "no beep from the menu";

    handle_menu(tray().ids().folder);
    EXPECT_EQ(browser.texts(), std::vector<std::string>{file_uri(clips_folder())});

    // The profile page: the site is not there, so its home page opens.
    handle_menu(tray().ids().profile);
    // The browser gets the profile fallback only some time after the handler returns, so the test
    // waits up to 30 seconds for the second address.
    ASSERT_TRUE(test::wait_until([&] { return browser.texts().size() == 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(browser.texts()[1], "https://orvane.fr/");

    // On a linked account the link item unlinks: the token is cleared and saved, the account rows
    // switch to the unlinked texts, and no toast is shown.
    handle_menu(tray().ids().link);
    EXPECT_EQ(load_config().token, "") << "unlinked and saved";
    auto items = menu();
    EXPECT_NE(test::by_label(items, "Compte non lié"), nullptr);
    EXPECT_NE(test::by_label(items, "Lier mon compte Steam"), nullptr);
    EXPECT_TRUE(notifier.texts().empty()) << "no toast on unlink";

    // The stream item cancels a starting stream and shows the start text again.
    {
        // The stream state and the item are both set to Starting first, so the stream click sees a
        // starting stream, sends StopStream and puts back the start text.
        std::lock_guard lock(ctx.stream->mutex());
        ctx.stream->locked().phase = StreamPhase::Starting;
    }
    ctx.tray->set_stream_item(StreamPhase::Starting);
    EXPECT_NE(test::by_label(menu(), "Stream : connexion… (cliquer pour annuler)"), nullptr);
    handle_menu(tray().ids().stream);
    ASSERT_EQ(engine.try_recv(cmd), RecvStatus::Ok);
    EXPECT_TRUE(std::holds_alternative<engine_cmd::StopStream>(cmd));
    EXPECT_NE(test::by_label(menu(), "Activer le stream"), nullptr);

    // With a window already open, clips reuses it instead of creating a second one. Quit then sets
    // exit with code 0.
    handle_menu(tray().ids().clips);
    EXPECT_EQ(windows, 1) << "the open window is brought forward";
    EXPECT_FALSE(control.exit);
    handle_menu(tray().ids().quit);
    EXPECT_TRUE(control.exit);
    EXPECT_EQ(control.code, 0);
}

TEST_F(TrayOnDesktop, HotKeyAndQuitThroughTheRunningLoop) {
    // Here the real EventLoop runs: the context posts through the loop's proxy, hot-key events are
    // forwarded into it, and the desktop acts from a thread started once Started has built the
    // tray.
    EventLoop loop;
    ctx.proxy = loop.proxy();
    forward_hotkey_events(*ctx.hotkeys, loop.proxy());
    std::thread desktop;
    std::optional<engine_cmd::SaveClip> saved;
    std::atomic<bool> quit_clicked{false}, loop_ended{false}, ended_by_test{false};
    // The desktop, from outside the UI thread: the key, then a click on "Quitter".
    auto drive = [&] {
        // Presses F9 through xdotool and waits up to 10 seconds for the save. It then finds the
        // registered menu and sends a dbusmenu "clicked" Event for Quitter from this thread. Any
        // failed step returns early, leaving quit_clicked false.
        if (std::system("xdotool key F9") != 0) return;
        EngineCommand cmd;
        if (engine.recv_timeout(std::chrono::seconds(10), cmd) != RecvStatus::Ok) return;
        if (auto* s = std::get_if<engine_cmd::SaveClip>(&cmd)) saved = *s;
        std::vector<std::string> paths;
        test::wait_until([&] { return !(paths = watcher_->registered_paths()).empty(); });
        if (paths.empty()) return;
        const std::string menu_path = client_.string_property(dest_, paths[0], "Menu");
        const auto items = test::layout(client_, dest_, menu_path);
        const auto* quit = test::by_label(items, "Quitter");
        if (!quit) return;
        GVariant* r = client_.call(dest_, menu_path, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", quit->id, "clicked", g_variant_new_int32(0), 0u));
        if (r) g_variant_unref(r);
        quit_clicked = true;
    };
    const int code = loop.run([&](LoopEvent& event, LoopControl& c) {
        const bool first = std::holds_alternative<loop_ev::Started>(event);
        handle_loop_event(ctx, event, c);
        if (!first || !ctx.tray) return;
        // The quit id and the proxy are captured by value at start. If the click did not end the
        // loop within 10 seconds, the thread posts the quit event itself and sets ended_by_test,
        // so the test fails instead of hanging.
        desktop = std::thread([&, quit_id = tray().ids().quit, proxy = loop.proxy()] {
            drive();
            // Whatever failed above, the loop still ends.
            if (quit_clicked && test::wait_until([&] { return loop_ended.load(); }, std::chrono::seconds(10))) return;
            ended_by_test = true;
            (void)proxy->post(ev::Menu{quit_id});
        });
    });
    // Set only after run returns, which is what the desktop thread waits for. The join comes
    // before the captured locals leave scope.
    loop_ended = true;
    desktop.join();
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->trigger, "hotkey");
    EXPECT_TRUE(saved->kills.empty());
    // Exactly one beep: the key press beeps, unlike a clip asked for from the menu.
    EXPECT_EQ(beeps, 1);
    EXPECT_TRUE(quit_clicked);
    EXPECT_FALSE(ended_by_test) << "the click on Quitter ended the loop";
}

}  // namespace
}  // namespace tarvo
