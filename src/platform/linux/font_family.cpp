/*
 * Maps a few font family names to fallback lists of families found on Linux desktops, by exact and
 * case-sensitive match: "Consolas" gives "DejaVu Sans Mono", while "consolas" or "Arial" come back
 * unchanged.
 */
#include "platform/font_family.h"

#include <array>
#include <utility>

namespace tarvo::platform {

std::string desktop_font_family(std::string_view family) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTable = {{
        {"Segoe UI", "Noto Sans, DejaVu Sans"},
        {"Segoe UI Semibold", "Noto Sans, DejaVu Sans"},
        {"Bahnschrift", "Roboto Condensed, DejaVu Sans Condensed"},
        {"Segoe UI Emoji", "Noto Color Emoji"},
        {"Consolas", "DejaVu Sans Mono"},
    }};
    for (const auto& [from, to] : kTable) {
        if (family == from) return std::string(to);
    }
    return std::string(family);
}

}  // namespace tarvo::platform
