// The in-game banner: a small card at the top right of the monitor the user
// plays on, shown for about four seconds over the game. show_banner hands a
// request to the one banner thread, which places the card, fades it and keeps
// the request on screen in CurrentBanner for the painting.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "host/banner_kind.h"
#include "host/palette.h"

namespace tarvo {

struct BannerRequest {
    std::string title;
    std::string subtitle;
    Colour accent = kCyan;  // colour of the accent bar
    float scale = 1.0f;     // 1.0 as sent; the banner thread sets the monitor's
};

// The accent colour of a kind: cyan, amber or red.
Colour banner_accent(BannerKind kind);

// Asks the banner thread for a banner; starts that thread on the first call
// of the process. Never waits; a request that cannot be delivered (no banner
// thread) is dropped. Does not look at the overlay setting.
void show_banner(std::string_view title, std::string_view subtitle, BannerKind kind);

// The process-wide slot of the banner on screen (or shown last).
class CurrentBanner {
public:
    static std::optional<BannerRequest> get();
    static void replace(BannerRequest request);
};

// Creates the request channel, starts banner_thread detached with its
// receiving end and keeps the sending end for show_banner. Once per process
// (show_banner calls it).
void start_banner_thread();

// Seconds on a monotonic clock; only differences matter.
using BannerClock = std::function<double()>;
double banner_monotonic_seconds();

// The banner thread's body: owns the banner window and shows each request.
// Returns when every sender is gone, or at once when no window can be made.
void banner_thread(Receiver<BannerRequest> requests, BannerClock clock = banner_monotonic_seconds);

}  // namespace tarvo
