// Where the banner goes, its shape and its fade.
#pragma once

#include <optional>
#include <vector>

#include "platform/banner_window.h"

namespace tarvo {

struct BannerPlacement {
    float scale = 1.0f;
    int x = 0, y = 0;
    int width = 0, height = 0;
    int corner = 0;  // the corner ellipse's width and height
};

// The card on a monitor: scale = monitor height / 1080 held to 0.9 … 2.0,
// 380 x 74 scaled, at the scaled margin 28 from the right and top edges.
// Without monitor information a 1920 x 1080 monitor at (0, 0) is assumed.
BannerPlacement banner_placement(const std::optional<platform::ScreenRect>& monitor);

// The card's shape: a rounded rectangle from (0, 0) to (width + 1,
// height + 1) with corner x corner ellipses, cut to the window, as rows of
// rectangles.
std::vector<platform::PaintRect> banner_shape(int width, int height, int corner);

// How long the card takes to fade in.
inline constexpr double kBannerFadeIn = 0.15;

// The alpha t seconds after the show: fades in over 0.15 s, holds 238 until
// 3.35 s, fades out over 0.5 s. Nothing from 3.85 s on: the card is hidden.
std::optional<uint8_t> banner_alpha(double t);

}  // namespace tarvo
