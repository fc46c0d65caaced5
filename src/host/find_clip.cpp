/*
 * Scans the page's clip list for an entry whose path text matches exactly.
 */
#include "host/find_clip.h"

namespace tarvo {

bool find_clip_by_path(const std::vector<nlohmann::json>& clips, std::string_view path) {
    for (const auto& clip : clips) {
        if (!clip.is_object()) continue;
        auto it = clip.find("path");
        // A path that is not a string never matches.
        if (it != clip.end() && it->is_string() && it->get_ref<const std::string&>() == path) return true;
    }
    return false;
}

}  // namespace tarvo
