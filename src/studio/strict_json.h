// The strict JSON reading of the scene's settings files: valid UTF-8 without
// a byte-order mark, exactly one value with nothing but JSON white space
// around it, and no key twice in any object.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvo {

std::optional<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace tarvo
