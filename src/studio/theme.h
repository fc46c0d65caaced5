// The two constant looks of the live scene: the sober one and the game one.
#pragma once

#include <cstdint>

namespace tarvo {

struct Rgb {
    float r = 0, g = 0, b = 0;
};

struct Rgba {
    float r = 0, g = 0, b = 0, a = 1;
};

struct Theme {
    Rgba panel;
    Rgb border;
    float border_alpha;
    Rgb gradient_top, gradient_bottom;
    const char* body_family;
    uint32_t body_weight;
    uint32_t body_stretch;  // 1 (ultra-condensed) .. 9 (ultra-expanded), 5 normal
    const char* title_family;
    uint32_t title_stretch;
    Rgb accent;
    Rgb accent_dark;
    Rgb text;
    Rgb secondary;
    float radius;
    bool sober;
    bool game_look;
};

inline constexpr Theme kSoberTheme{
    {0.04f, 0.06f, 0.09f, 0.8f}, {1.0f, 1.0f, 1.0f}, 0.1f, {0.05f, 0.08f, 0.12f}, {0.015f, 0.025f, 0.04f},
    "Segoe UI", 700, 5, "Segoe UI", 5, {0.0f, 0.898f, 0.753f}, {0.01f, 0.12f, 0.1f}, {0.93f, 0.95f, 0.97f},
    {0.56f, 0.63f, 0.71f}, 10.0f, true, false,
};

inline constexpr Theme kGameTheme{
    {0.07f, 0.08f, 0.05f, 0.84f}, {0.878f, 0.647f, 0.149f}, 0.55f, {0.11f, 0.12f, 0.08f}, {0.03f, 0.035f, 0.025f},
    "Bahnschrift", 700, 3, "Bahnschrift", 4, {0.878f, 0.647f, 0.149f}, {0.08f, 0.07f, 0.03f}, {0.95f, 0.93f, 0.86f},
    {0.68f, 0.66f, 0.56f}, 0.0f, false, true,
};

// Which font a text uses: the theme's body, or its title family in regular
// or bold weight.
enum class FontKind : uint8_t { Body = 0, TitleRegular = 1, TitleBold = 2 };

}  // namespace tarvo
