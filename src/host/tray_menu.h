// What the event loop and the page commands change of the tray: the status
// (tooltip and icon colour), the account items and the stream item.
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
    // Relabels the account items for the settings (linked or not, the name).
    virtual void set_account(const Config& config) = 0;
    virtual void set_stream_item(StreamPhase phase) = 0;
};

}  // namespace tarvo
