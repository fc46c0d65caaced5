// The notification-area icon with its menu. Runs on the thread of the
// desktop toolkit's main loop (the UI thread); its handlers are called there.
//
// On this desktop the icon is a StatusNotifierItem: the desktop opens the
// menu on a click on the icon. Its "activation" gesture (a middle click) is
// reported as a click of the item chosen with set_activation_item. Where no
// StatusNotifier host runs, the classic system-tray icon takes its place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "platform/rgba_image.h"

namespace tarvo::platform {

enum class MenuItemKind { Plain, Check, Separator, Submenu };

struct MenuItem {
    std::string id;  // unique in the process (new_menu_item_id), or a fixed id such as "help"
    MenuItemKind kind = MenuItemKind::Plain;
    std::string text;
    bool enabled = true;
    bool checked = false;            // check items
    std::vector<MenuItem> children;  // submenus
};

// A menu item id not used before in this process.
std::string new_menu_item_id();

class TrayIcon {
public:
    // Called with the id of the clicked item; a check item has already
    // changed its check mark when this is called.
    using MenuHandler = std::function<void(const std::string& id)>;

    // The icon (any size; 32 x 32 expected), its tooltip and its menu, or the
    // reason it cannot be made. The toolkit must be initialised.
    static Result<std::unique_ptr<TrayIcon>> create(const RgbaImage& icon, std::string_view tooltip,
                                                    const std::vector<MenuItem>& menu, MenuHandler on_menu);

    virtual ~TrayIcon() = default;

    // False when the pixels cannot be made into an icon.
    virtual bool set_icon(const RgbaImage& icon) = 0;
    virtual void set_tooltip(std::string_view text) = 0;
    virtual void set_item_text(std::string_view id, std::string_view text) = 0;
    // Changes the check mark without reporting a click.
    virtual void set_item_checked(std::string_view id, bool checked) = 0;
    virtual std::optional<bool> item_checked(std::string_view id) const = 0;
    virtual void set_activation_item(std::string_view id) = 0;
};

}  // namespace tarvo::platform
