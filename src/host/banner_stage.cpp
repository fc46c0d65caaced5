/*
 * Drives one card's lifetime on the banner window: show places and shapes it for the foreground
 * monitor, stores the request and restarts its clock; tick sets the alpha from the time since the
 * show and hides the card when the fade ends.
 */
#include "host/banner_stage.h"

#include "host/banner_geometry.h"

namespace tarvo {

void BannerStage::show(BannerRequest request, double now) {
    BannerPlacement p = banner_placement(window_.foreground_monitor());
    request.scale = p.scale;
    CurrentBanner::replace(std::move(request));
    window_.set_shape(banner_shape(p.width, p.height, p.corner));
    window_.place_on_top(p.x, p.y, p.width, p.height);
    window_.invalidate();
    // A card already on screen fades in again from where it is.
    if (!showing()) window_.set_alpha(0);
    shown_at_ = now;
    seen_ = false;
}

void BannerStage::tick(double now) {
    if (!shown_at_) return;
    // If the first tick after a show comes late, the clock is moved back to the end of the
    // fade-in, so the card appears at full alpha and keeps its whole hold time.
    if (!seen_ && now > *shown_at_) {
        seen_ = true;
        if (now - *shown_at_ > kBannerFadeIn) shown_at_ = now - kBannerFadeIn;
    }
    auto alpha = banner_alpha(now - *shown_at_);
    if (!alpha) {
        window_.hide();
        // With no show time, ticks do nothing until the next show.
        shown_at_.reset();
        return;
    }
    window_.set_alpha(*alpha);
}

}  // namespace tarvo
