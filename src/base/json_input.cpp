#include "base/json_input.h"

#include <algorithm>

namespace tarvo {

std::string json_syntax_fault(std::string_view text, std::size_t position) {
    // `position` counts the bytes read, the one that stopped the reading
    // included (one past the end when the text ended too soon). Lines and
    // columns count from 1, columns in bytes.
    const std::size_t stop = position == 0 ? 0 : position - 1;
    const std::string_view before = text.substr(0, std::min(stop, text.size()));
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_break = before.rfind('\n');
    const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
    const std::size_t column = stop - line_start + 1;
    return "JSON invalide (ligne " + std::to_string(line) + ", colonne " + std::to_string(column) + ")";
}

std::string json_depth_fault() {
    return "JSON trop imbriqué (plus de " + std::to_string(kJsonDepthLimit) + " niveaux)";
}

std::optional<nlohmann::json> read_json(std::string_view text, std::string* fault) {
    nlohmann::json value;
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(value, /*allow_exceptions_=*/false);
    if (!read_json_events(text, builder, fault)) return std::nullopt;
    return value;
}

}  // namespace tarvo
