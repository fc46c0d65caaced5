// The program names its fonts as on its original desktop ("Segoe UI",
// "Bahnschrift"); this gives the desktop's font family list to ask for
// instead. The one substitution table of the program.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::platform {

// A comma-separated family list for the desktop's font matching (first
// choice first); unknown names come back unchanged. Emoji come from the
// desktop's fallback (Noto Color Emoji): naming the colour font in a text
// family list makes Pango draw digits with its grey emoji digits.
std::string desktop_font_family(std::string_view family);

}  // namespace tarvo::platform
