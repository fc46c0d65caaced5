// The banner's life on its window: a request places and shows the card and
// restarts its timing; each turn sets the fade or hides the card.
#pragma once

#include <optional>

#include "host/banner.h"
#include "platform/banner_window.h"

namespace tarvo {

class BannerStage {
public:
    explicit BannerStage(platform::BannerWindow& window) : window_(window) {}

    // Shows the request on the focused window's monitor, at that monitor's
    // scale, and makes it the current banner; the timing starts at now.
    void show(BannerRequest request, double now);

    // Sets the alpha for the time since the show, or hides the card once its
    // time is over (the current banner stays). The card's time runs from the
    // first turn that makes it visible: a turn that comes late on a busy
    // machine starts it then, faded in, rather than eating into the seconds
    // the card is read.
    void tick(double now);

    bool showing() const { return shown_at_.has_value(); }

private:
    platform::BannerWindow& window_;
    std::optional<double> shown_at_;
    bool seen_ = false;  // a turn since the show has made the card visible
};

}  // namespace tarvo
