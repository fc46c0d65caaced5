// The tray icon as an Ayatana application indicator (StatusNotifierItem with
// its menu exported over D-Bus); the library itself falls back to a classic
// system-tray icon where no StatusNotifier host runs. Indicators take icons
// by name from a folder, so each picture is written as a PNG into a
// private folder of its own (tray_icon_folder.h).
#include "platform/tray.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <unistd.h>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/linux/tray_icon_folder.h"

namespace tarvo::platform {

namespace fs = std::filesystem;

std::string new_menu_item_id() {
    static std::atomic<unsigned> next{1};
    return "item-" + std::to_string(next++);
}

namespace {

class IndicatorTray;

struct ItemBinding {
    IndicatorTray* tray;
    std::string id;
    GtkWidget* widget;
    gulong handler = 0;
};

class IndicatorTray final : public TrayIcon {
public:
    explicit IndicatorTray(MenuHandler on_menu) : on_menu_(std::move(on_menu)) {}

    ~IndicatorTray() override {
        if (indicator_) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
        }
        if (menu_) gtk_widget_destroy(menu_);
        if (menu_) g_object_unref(menu_);
        if (bus_) g_object_unref(bus_);
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    std::optional<std::string> init(const RgbaImage& icon, std::string_view tooltip, const std::vector<MenuItem>& menu) {
        // A folder of this icon's own: several icons of one process never share one.
        IconFolder folder = make_icon_folder();
        if (!folder.error.empty()) return "dossier des icônes : " + folder.error;
        folder_ = std::move(folder.path);
        auto name = write_icon(icon);
        if (!name) return std::string("image de l'icône illisible");
        std::string id = folder_.filename().string();
        // The indicator asks for the session bus and watches the desktop's
        // StatusNotifier watcher at the same time, and registers only when
        // its bus arrived first: a watcher seen before that is never asked
        // again, and the icon stays off the panel for the life of the
        // process. With the bus connected here beforehand, the indicator's
        // own request finishes at its first turn of the loop, well before
        // the watcher's name can be looked up over that bus.
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        indicator_ = app_indicator_new_with_path(id.c_str(), name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 folder_.c_str());
        if (!indicator_) return std::string("indicateur impossible à créer");
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        build(GTK_MENU_SHELL(menu_), menu);
        gtk_widget_show_all(menu_);
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        set_tooltip(tooltip);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        current_icon_ = *name;
        return std::nullopt;
    }

    bool set_icon(const RgbaImage& icon) override {
        auto name = write_icon(icon);
        if (!name) return false;
        app_indicator_set_icon_full(indicator_, name->c_str(), "Tarvo Studio");
        std::error_code ec;
        if (!current_icon_.empty()) fs::remove(folder_ / (current_icon_ + ".png"), ec);
        current_icon_ = *name;
        return true;
    }

    void set_tooltip(std::string_view text) override { app_indicator_set_title(indicator_, std::string(text).c_str()); }

    void set_item_text(std::string_view id, std::string_view text) override {
        if (auto* b = find(id)) gtk_menu_item_set_label(GTK_MENU_ITEM(b->widget), std::string(text).c_str());
    }

    void set_item_checked(std::string_view id, bool checked) override {
        auto* b = find(id);
        if (!b || !GTK_IS_CHECK_MENU_ITEM(b->widget)) return;
        // Setting the mark activates the item in GTK; that is not a click.
        g_signal_handler_block(b->widget, b->handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(b->widget), checked);
        g_signal_handler_unblock(b->widget, b->handler);
    }

    std::optional<bool> item_checked(std::string_view id) const override {
        auto it = items_.find(std::string(id));
        if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second->widget)) return std::nullopt;
        return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->second->widget)) != FALSE;
    }

    void set_activation_item(std::string_view id) override {
        if (auto* b = find(id)) app_indicator_set_secondary_activate_target(indicator_, b->widget);
    }

private:
    ItemBinding* find(std::string_view id) {
        auto it = items_.find(std::string(id));
        return it == items_.end() ? nullptr : it->second.get();
    }

    static void on_activate(GtkMenuItem*, gpointer data) {
        auto* b = static_cast<ItemBinding*>(data);
        if (b->tray->on_menu_) b->tray->on_menu_(b->id);
    }

    void build(GtkMenuShell* shell, const std::vector<MenuItem>& items) {
        for (const auto& item : items) {
            GtkWidget* w = nullptr;
            switch (item.kind) {
                case MenuItemKind::Separator: w = gtk_separator_menu_item_new(); break;
                case MenuItemKind::Check:
                    w = gtk_check_menu_item_new_with_label(item.text.c_str());
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
                    break;
                case MenuItemKind::Plain:
                case MenuItemKind::Submenu: w = gtk_menu_item_new_with_label(item.text.c_str()); break;
            }
            gtk_widget_set_sensitive(w, item.enabled);
            if (item.kind == MenuItemKind::Submenu) {
                GtkWidget* sub = gtk_menu_new();
                build(GTK_MENU_SHELL(sub), item.children);
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
            }
            if (item.kind != MenuItemKind::Separator && !item.id.empty()) {
                auto binding = std::make_unique<ItemBinding>(ItemBinding{this, item.id, w});
                if (item.kind != MenuItemKind::Submenu) {
                    // After GTK's own handler, so a check item is already toggled.
                    binding->handler = g_signal_connect_after(w, "activate", G_CALLBACK(on_activate), binding.get());
                }
                items_[item.id] = std::move(binding);
            }
            gtk_menu_shell_append(shell, w);
        }
    }

    // Writes the picture as a new PNG in the folder; its icon name.
    std::optional<std::string> write_icon(const RgbaImage& icon) {
        if (!icon.valid()) return std::nullopt;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                     icon.height, icon.width * 4, nullptr, nullptr);
        if (!pixbuf) return std::nullopt;
        std::string name = "tarvo-studio-" + std::to_string(++icon_serial_);
        fs::path file = folder_ / (name + ".png");
        gboolean ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(pixbuf);
        if (!ok) return std::nullopt;
        return name;
    }

    MenuHandler on_menu_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GDBusConnection* bus_ = nullptr;  // the shared session bus, kept while the icon lives
    fs::path folder_;
    std::string current_icon_;
    unsigned icon_serial_ = 0;
    std::map<std::string, std::unique_ptr<ItemBinding>> items_;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const RgbaImage& icon, std::string_view tooltip,
                                                   const std::vector<MenuItem>& menu, MenuHandler on_menu) {
    if (!gtk_init_check(nullptr, nullptr)) {
        return PlatformError::plain("pas d'affichage pour l'icône de notification", ErrorKind::NoDisplay);
    }
    // What instances killed before their end left goes first, once per process.
    static const bool swept = (sweep_icon_folders(), true);
    (void)swept;
    auto tray = std::make_unique<IndicatorTray>(std::move(on_menu));
    if (auto error = tray->init(icon, tooltip, menu)) return PlatformError::plain(std::move(*error));
    return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace tarvo::platform
