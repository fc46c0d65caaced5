/*
 * Records an engine's finished clip in the library, titling kill clips by their kill count.
 */
#include "library/saved_clip_record.h"

namespace tarvo {

std::string clip_title(const std::string& trigger, std::size_t kills) {
    if (trigger != "kill") return {};
    // Counts below 2 take "kill", so 1 gives "1 kill".
    return "Clip auto · " + std::to_string(kills) + (kills >= 2 ? " kills" : " kill");
}

SaveResult record_saved_clip(const engine_ev::ClipSaved& clip) {
    return record_clip(clip.path, clip.trigger, clip_title(clip.trigger, clip.kills.size()), clip.game,
                       clip.by_engine);
}

}  // namespace tarvo
