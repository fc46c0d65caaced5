// The program's state colours, shared by the tray icon, the banner and the
// page. A colour value holds red in its lowest byte, then green, then blue;
// the top byte is ignored.
#pragma once

#include <cstdint>

namespace tarvo {

using Colour = uint32_t;

constexpr Colour rgb(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<Colour>(r) | static_cast<Colour>(g) << 8 | static_cast<Colour>(b) << 16;
}
constexpr uint8_t red_of(Colour c) { return c & 0xff; }
constexpr uint8_t green_of(Colour c) { return (c >> 8) & 0xff; }
constexpr uint8_t blue_of(Colour c) { return (c >> 16) & 0xff; }

inline constexpr Colour kCyan = rgb(0, 229, 192);   // recording, done
inline constexpr Colour kAmber = rgb(232, 163, 23);  // in progress
inline constexpr Colour kRed = rgb(255, 93, 108);    // failure
inline constexpr Colour kGrey = rgb(120, 135, 150);  // idle

}  // namespace tarvo
