// Whether a path is one of the page's listed clips.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo {

// True when one object of the clip list has a "path" that is a text equal,
// byte for byte, to the path.
bool find_clip_by_path(const std::vector<nlohmann::json>& clips, std::string_view path);

}  // namespace tarvo
