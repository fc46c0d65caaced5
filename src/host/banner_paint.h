// The banner card's painting: dark ground, accent bar, the program's mark,
// the title and the subtitle, every size multiplied by the banner's scale.
#pragma once

#include <optional>

#include "host/banner.h"
#include "platform/paint_list.h"

namespace tarvo {

// v x scale truncated toward zero, saturating; 0 for not-a-number.
int banner_length(float v, float scale);

// What a width x height banner window shows for the banner; nothing at all
// without one.
platform::PaintList banner_paint(const std::optional<BannerRequest>& banner, int width, int height);

}  // namespace tarvo
