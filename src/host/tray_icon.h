// The notification-area icon, drawn at run time in a state colour: a dark
// rounded square carrying a ring and a "play" triangle in that colour.
#pragma once

#include "host/palette.h"
#include "platform/rgba_image.h"

namespace tarvo {

// The dark ground of the icon.
inline constexpr Colour kIconGround = rgb(10, 18, 27);

// The icon's pixels at size x size (the tray uses 32; the banner draws the
// same mark larger). Each pixel averages 16 samples, so the edges are
// anti-aliased while a partly covered pixel keeps its full colour.
platform::RgbaImage tray_icon_pixels(Colour colour, int size);

// The 32 x 32 tray icon in the colour.
platform::RgbaImage tray_icon_image(Colour colour);

}  // namespace tarvo
