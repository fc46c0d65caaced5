// What the event loop, the page commands and the setting changes change of
// the tray: the status (tooltip and icon colour), the account items, the
// stream item and the check marks of the setting and hot-key items.
#pragma once

#include <string_view>

#include "core/config.h"
#include "host/palette.h"
#include "site/stream_state.h"

namespace tarvo {

class TrayMenu {
public:
    virtual ~TrayMenu() = default;
    virtual void set_status(std::string_view text, Colour colour) = 0;
    // Relabels the account items for the settings (linked or not, the name)
    // and the clip-now item for the hot key.
    virtual void set_account(const Config& config) = 0;
    virtual void set_stream_item(StreamPhase phase) = 0;
    // The check mark of the setting item of the key ("auto_upload",
    // "auto_kill", "mic", "overlay", "autostart", "obs"); other keys have none.
    virtual void set_setting_checked(std::string_view key, bool on) = 0;
    // Checks the hot-key item ("F8" … "F11") named by the text and unchecks
    // the others; no item is checked for any other text.
    virtual void set_hotkey_checks(std::string_view hotkey) = 0;
};

}  // namespace tarvo
