// The program in the notification area: the tray icon with its menu, the
// status, account and stream texts it shows, the reactions to its menu and
// to the clip hot key, and the forwarders that turn the desktop's reports
// into AppEvents.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/app_context.h"
#include "host/tray_items.h"
#include "host/tray_menu.h"
#include "platform/global_hotkey.h"
#include "platform/tray.h"

namespace tarvo {

// The fixed id of the help item; every other item's id is made per menu.
inline constexpr const char* kHelpItemId = "help";

// The ids of the items the program relabels or acts on.
struct TrayItemIds {
    std::string status, account, clips, clip_now, stream, profile, folder, link, quit;
    std::array<std::string, 4> hotkeys;  // "F8", "F9", "F10", "F11"
    std::array<SettingItem, 6> settings;  // auto_upload, auto_kill, mic, overlay, autostart, obs
};

// New ids for one menu.
TrayItemIds new_tray_item_ids();

// The menu, top to bottom, with its first texts, enabled states and check
// marks taken from the settings and whether the autostart entry exists.
std::vector<platform::MenuItem> tray_menu_items(const TrayItemIds& ids, const Config& config, bool autostart);

// "Tarvo Studio · {status}" cut to its first 120 characters.
std::string tray_tooltip(std::string_view status);

// The account label, the link item and the clip-now item for the settings.
struct AccountTexts {
    std::string label;
    std::string link;
    std::string clip_now;
};
AccountTexts account_texts(const Config& config);

// The help page: the site's address followed by "/studio/".
std::string help_address();

// The tray menu on a real tray icon.
class TrayControl final : public TrayMenu {
public:
    TrayControl(std::unique_ptr<platform::TrayIcon> icon, TrayItemIds ids);

    void set_status(std::string_view text, Colour colour) override;
    void set_account(const Config& config) override;
    void set_stream_item(StreamPhase phase) override;
    void set_setting_checked(std::string_view key, bool on) override;
    void set_hotkey_checks(std::string_view hotkey) override;

    const TrayItemIds& ids() const { return ids_; }
    platform::TrayIcon& icon() { return *icon_; }

private:
    std::unique_ptr<platform::TrayIcon> icon_;
    TrayItemIds ids_;
};

// The loop's first event: builds the menu and the tray icon (whose clicks
// are posted as Menu events), relabels the account items, registers the
// clip hot key, asks for the stream state when linked and opens the window
// or tells how to find it. A tray icon that cannot be made stops the program.
void start_tray(AppContext& ctx);

// The Menu, Tray and HotKey events; true when the program must end.
bool handle_tray_event(AppContext& ctx, const AppEvent& event);

// Fills the loop's hooks start_tray and tray_event.
void add_shell_services(AppServices& services);

// The manager, or the program stops with "raccourcis clavier" and the error
// on standard error and a failure status.
std::unique_ptr<platform::HotKeyManager> expect_hotkey_manager(
    platform::Result<std::unique_ptr<platform::HotKeyManager>> created);

// Posts each press and release of a registered key as a HotKey event.
void forward_hotkey_events(platform::HotKeyManager& manager, EventProxyPtr proxy);

// Writes "{what} : {error}" on standard error and ends the program with a
// failure status (through the program's end, which lets work under way finish).
[[noreturn]] void stop_program(std::string_view what, std::string_view error);

}  // namespace tarvo
