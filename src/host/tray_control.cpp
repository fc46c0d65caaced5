/*
 * Builds and drives the tray icon. new_tray_item_ids gives every menu item a fresh id,
 * tray_menu_items lays out the menu from the settings, and start_tray creates the icon, registers
 * the clip hotkey and stores a TrayControl in the context. Menu clicks and hotkey presses reach
 * the loop as events through an EventForwarder. handle_tray_event then dispatches menu clicks,
 * tray clicks and hotkey presses, and each menu click ends with a state push so the page follows.
 * stop_program reports a fatal setup failure on stderr and ends the program.
 */
#include "host/tray_control.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/utf8_text.h"
#include "core/paths.h"
#include "bus/notify.h"
#include "bus/program_ender.h"
#include "bus/work_gate.h"
#include "host/account_actions.h"
#include "host/open_folder.h"
#include "host/page_commands.h"
#include "host/state_message.h"
#include "host/hotkey.h"
#include "host/tray_icon.h"
#include "platform/open_url.h"
#include "site/pairing.h"
#include "site/site_address.h"
#include "site/stream_access.h"

namespace tarvo {

using platform::MenuItem;
using platform::MenuItemKind;

namespace {

// Cap passed to utf8_prefix when the tooltip is cut.
constexpr size_t kTooltipChars = 120;

// One desktop facility's way into the loop: its own proxy behind its own
// lock, so that its posts keep their order whatever thread makes them.
class EventForwarder {
public:
    // A null proxy makes post drop every event.
    explicit EventForwarder(EventProxyPtr proxy) : proxy_(std::move(proxy)) {}
    void post(AppEvent event) {
        // The lock puts posts made from different threads into one order.
        std::lock_guard lock(mutex_);
        if (proxy_) (void)proxy_->post(std::move(event));
    }

private:
    std::mutex mutex_;
    EventProxyPtr proxy_;
};

MenuItem plain(std::string id, std::string text, bool enabled = true) {
    return MenuItem{std::move(id), MenuItemKind::Plain, std::move(text), enabled, false, {}};
}

MenuItem check(std::string id, std::string text, bool checked) {
    return MenuItem{std::move(id), MenuItemKind::Check, std::move(text), true, checked, {}};
}

// Separators carry an empty id; every other item built here gets its own.
MenuItem separator() { return MenuItem{"", MenuItemKind::Separator, "", true, false, {}}; }

// Does what a show event does: shows the window, asks for a fresh stream state, then pushes the
// state.
void show_like_show_event(AppContext& ctx) {
    show_main_window(ctx);
    refresh_stream_state(ctx.config, ctx.proxy);
    push_state(ctx);
}

// The reaction to a click on one of the menu's own items; true to end.
bool on_item(AppContext& ctx, TrayControl& tray, const std::string& id) {
    const TrayItemIds& ids = tray.ids();
    if (id == ids.quit) return true;
    // Every branch except quit and a setting change returns false, so only quit or an
    // apply_setting that asks to end stops the program.
    if (id == ids.clips) {
        show_main_window(ctx);
    } else if (id == ids.clip_now) {
        (void)ctx.engine.send(engine_cmd::SaveClip{"hotkey", {}, work_gate().enter_shared(WorkKind::ClipSave)});
    } else if (id == ids.stream) {
        toggle_live_stream(ctx);
    } else if (id == ids.folder) {
        open_folder(clips_folder());
    } else if (id == ids.profile) {
        open_profile_page(ctx);
    } else if (id == ids.link) {
        // One item: "Délier ce PC" while linked, "Lier mon compte Steam" otherwise.
        if (!unlink_this_pc(ctx)) spawn_pairing(ctx.config, ctx.proxy);
    } else if (auto setting = find_setting_item(ids.settings, id)) {
        // The toolkit has already toggled the item: its mark is the new value.
        const bool on = tray.icon().item_checked(id).value_or(false);
        // A missing apply_setting hook counts as "don't end".
        return ctx.services.apply_setting && ctx.services.apply_setting(ctx, setting->key, nlohmann::json(on));
    } else if (auto position = find_hotkey_item(ids.hotkeys, id)) {
        // The item's position indexes kHotkeyNames; whether the change applied is not checked
        // here.
        if (ctx.services.apply_setting)
            (void)ctx.services.apply_setting(ctx, "hotkey", nlohmann::json(std::string(kHotkeyNames[*position])));
    }
    return false;
}

bool on_menu(AppContext& ctx, const std::string& id) {
    bool quit = false;
    // The help item has a fixed id outside TrayItemIds, so it works even when ctx.tray is not a
    // TrayControl.
    if (id == kHelpItemId) {
        open_url(help_address());
    } else if (auto* tray = dynamic_cast<TrayControl*>(ctx.tray.get())) {
        quit = on_item(ctx, *tray, id);
    }
    // Runs after every click, quit included, so the page shows the new settings.
    push_state(ctx);
    return quit;
}

void on_hotkey(AppContext& ctx, const ev::HotKey& key) {
    // Only presses of the registered key act; releases and other ids are dropped.
    if (!key.pressed || !ctx.hotkey_id || *ctx.hotkey_id != key.id) return;
    if (ctx.services.beep) ctx.services.beep();
    // The pass taken by the forwarder at press time is reused, so clip work counts from the press
    // itself.
    SharedWorkPass pass = key.pass ? key.pass : work_gate().enter_shared(WorkKind::ClipSave);
    (void)ctx.engine.send(engine_cmd::SaveClip{"hotkey", {}, std::move(pass)});
}

}  // namespace

TrayItemIds new_tray_item_ids() {
    TrayItemIds ids;
    // The nine fixed items get their ids here; separators and the submenu get theirs in
    // tray_menu_items.
    for (std::string* id : {&ids.status, &ids.account, &ids.clips, &ids.clip_now, &ids.stream, &ids.profile,
                            &ids.folder, &ids.link, &ids.quit}) {
        *id = platform::new_menu_item_id();
    }
    for (auto& id : ids.hotkeys) id = platform::new_menu_item_id();
    const char* keys[] = {"auto_upload", "auto_kill", "mic", "overlay", "autostart", "obs"};
    // settings[i] pairs with keys[i], and tray_menu_items reads s[0] to s[5] in this same order,
    // so s[4] is autostart and s[5] is obs.
    for (size_t i = 0; i < ids.settings.size(); ++i) ids.settings[i] = SettingItem{platform::new_menu_item_id(), keys[i]};
    return ids;
}

std::vector<MenuItem> tray_menu_items(const TrayItemIds& ids, const Config& config, bool autostart) {
    std::vector<MenuItem> hotkeys;
    for (size_t i = 0; i < ids.hotkeys.size(); ++i) {
        // Only the key equal to config.hotkey is checked.
        hotkeys.push_back(check(ids.hotkeys[i], std::string(kHotkeyNames[i]), config.hotkey == kHotkeyNames[i]));
    }
    const auto& s = ids.settings;
    // The status, account, clip-now and link items start with placeholder texts that set_status
    // and set_account fill in later.
    return {
        plain(ids.status, "Démarrage…", false),
        plain(ids.account, "", false),
        separator(),
        plain(ids.clips, "Mes clips"),
        plain(ids.clip_now, ""),
        plain(ids.stream, "Activer le stream"),
        plain(ids.profile, "Ma fiche joueur"),
        plain(ids.folder, "Ouvrir le dossier des clips"),
        separator(),
        check(s[0].id, "Envoyer mes clips sur ma fiche", config.auto_upload),
        check(s[1].id, "Clip auto de mes kills sur le serveur Tarvo", config.auto_kill),
        check(s[2].id, "Enregistrer mon micro", config.mic),
        check(s[3].id, "Bandeau « Clip enregistré » en jeu", config.overlay),
        MenuItem{platform::new_menu_item_id(), MenuItemKind::Submenu, "Touche de clip", true, false, hotkeys},
        check(s[4].id, "Lancer à l'ouverture de session", autostart),
        check(s[5].id, "Enregistrer avec OBS plutôt qu'avec Tarvo Studio", config.engine == "obs"),
        separator(),
        plain(ids.link, ""),
        plain(kHelpItemId, "Aide et installation"),
        plain(ids.quit, "Quitter"),
    };
}

std::string tray_tooltip(std::string_view status) {
    // Made valid UTF-8 before the cut, so the prefix ends on a character boundary; a status "Prêt"
    // gives "Tarvo Studio · Prêt".
    const std::string text = valid_utf8("Tarvo Studio · " + std::string(status));
    return std::string(utf8_prefix(text, kTooltipChars));
}

AccountTexts account_texts(const Config& config) {
    AccountTexts t;
    if (!config.token.empty()) {
        // A linked account without a name shows "compte Steam lié".
        t.label = "Fiche : " + (config.name.empty() ? std::string("compte Steam lié") : config.name);
        t.link = "Délier ce PC";
    } else {
        t.label = "Compte non lié";
        t.link = "Lier mon compte Steam";
    }
    t.clip_now = "Clipper maintenant (" + config.hotkey + ")";
    return t;
}

std::string help_address() {
    // Every trailing '/' is stripped, so an address ending in "//" still yields a single
    // "/studio/".
    std::string site = kSiteHomeUrl;
    while (!site.empty() && site.back() == '/') site.pop_back();
    return site + "/studio/";
}

TrayControl::TrayControl(std::unique_ptr<platform::TrayIcon> icon, TrayItemIds ids)
    : icon_(std::move(icon)), ids_(std::move(ids)) {}

void TrayControl::set_status(std::string_view text, Colour colour) {
    // The item text and the tooltip are each made valid UTF-8 on their own.
    icon_->set_item_text(ids_.status, valid_utf8(text));
    icon_->set_tooltip(tray_tooltip(text));
    (void)icon_->set_icon(tray_icon_image(colour));
}

void TrayControl::set_account(const Config& config) {
    const AccountTexts t = account_texts(config);
    icon_->set_item_text(ids_.account, t.label);
    icon_->set_item_text(ids_.link, t.link);
    icon_->set_item_text(ids_.clip_now, valid_utf8(t.clip_now));
}

void TrayControl::set_stream_item(StreamPhase phase) {
    icon_->set_item_text(ids_.stream, stream_item_text(stream_phase_text(phase)));
}

void TrayControl::set_setting_checked(std::string_view key, bool on) {
    // Every item with that key is updated; an unknown key changes nothing.
    for (const auto& item : ids_.settings) {
        if (item.key == key) icon_->set_item_checked(item.id, on);
    }
}

void TrayControl::set_hotkey_checks(std::string_view hotkey) {
    // No item stays checked when the hotkey matches none of kHotkeyNames.
    for (size_t i = 0; i < ids_.hotkeys.size(); ++i) icon_->set_item_checked(ids_.hotkeys[i], kHotkeyNames[i] == hotkey);
}

void start_tray(AppContext& ctx) {
    // One snapshot, so the menu, the account texts and the messages below all see the same
    // settings.
    const Config config = ctx.config->snapshot();
    const bool linked = !config.token.empty();

    TrayItemIds ids = new_tray_item_ids();
    // Without an autostart hook the item starts unchecked.
    const bool autostart = ctx.services.autostart_enabled && ctx.services.autostart_enabled();
    auto forwarder = std::make_shared<EventForwarder>(ctx.proxy);
    // Menu clicks may come from the toolkit's own thread, so they go through the forwarder.
    auto made = platform::TrayIcon::create(tray_icon_image(kGrey), "Tarvo Studio", tray_menu_items(ids, config, autostart),
                                           [forwarder](const std::string& id) { forwarder->post(ev::Menu{id}); });
    // A tray that cannot be made is fatal, and the error goes to stderr.
    if (!made) stop_program("icône de notification", made.error().text());
    auto icon = std::move(*made);
    // The desktop's activation gesture on the icon opens "Mes clips".
    icon->set_activation_item(ids.clips);
    auto tray = std::make_unique<TrayControl>(std::move(icon), std::move(ids));
    tray->set_account(config);
    ctx.tray = std::move(tray);

    std::optional<uint32_t> id;
    if (ctx.hotkeys) {
        auto registered = ctx.hotkeys->register_key(ctx.hotkey);
        if (registered) id = *registered;
    }
    // Stays empty with no hotkey manager or a refused key, and on_hotkey then ignores every key.
    ctx.hotkey_id = id;
    if (!id) {
        notify("La touche " + config.hotkey + " est déjà prise par une autre appli. Choisis-en une autre dans les réglages.");
    }

    // The stream state is fetched only for a linked account.
    if (linked) refresh_stream_state(ctx.config, ctx.proxy);
    // A start without the window and without a linked account gets a hint on where to click.
    if (ctx.show_at_start) {
        show_main_window(ctx);
    } else if (!linked) {
        notify("Clique sur mon icône près de l'horloge pour ouvrir Mes clips et lier ton compte Steam.");
    }
}

bool handle_tray_event(AppContext& ctx, const AppEvent& event) {
    if (const auto* menu = std::get_if<ev::Menu>(&event)) return on_menu(ctx, menu->item_id);
    if (const auto* tray = std::get_if<ev::Tray>(&event)) {
        // Only a left-button release counts; every tray event returns false.
        if (tray->kind == "click" && tray->button == "left" && !tray->pressed) show_like_show_event(ctx);
        return false;
    }
    // Anything else is ignored here and returns false.
    if (const auto* key = std::get_if<ev::HotKey>(&event)) on_hotkey(ctx, *key);
    return false;
}

void add_shell_services(AppServices& services) {
    services.start_tray = start_tray;
    services.tray_event = handle_tray_event;
}

std::unique_ptr<platform::HotKeyManager> expect_hotkey_manager(
    platform::Result<std::unique_ptr<platform::HotKeyManager>> created) {
    // A hotkey manager that cannot be made ends the program the same way as the tray.
    if (!created) stop_program("raccourcis clavier", created.error().text());
    return std::move(created).value();
}

void forward_hotkey_events(platform::HotKeyManager& manager, EventProxyPtr proxy) {
    auto forwarder = std::make_shared<EventForwarder>(std::move(proxy));
    manager.set_handler([forwarder](const platform::HotKeyEvent& e) {
        const bool pressed = e.state == platform::KeyState::Pressed;
        // The pass is taken on the hotkey's own thread at press time; a release carries none.
        forwarder->post(ev::HotKey{e.id, pressed, pressed ? work_gate().enter_shared(WorkKind::ClipSave) : nullptr});
    });
}

void stop_program(std::string_view what, std::string_view error) {
    // Explicit lengths with %.*s because the views need not be NUL-terminated.
    std::fprintf(stderr, "%.*s : %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(error.size()),
                 error.data());
    // Flushed so the message is written before the program ends.
    std::fflush(stderr);
    end_program(EXIT_FAILURE);
}

}  // namespace tarvo
