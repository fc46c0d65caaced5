// Whether a file that OBS announced as a saved replay is taken as a clip.
// Whoever listens on OBS's port may send such an announcement, so the file
// must lie directly in OBS's recording folder or in the clips folder, and,
// judged through the one descriptor opened for it (no link followed), be a
// regular file of the user's own with no other name and a video by its
// content.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarvo {

struct ObsClipCheck {
    std::optional<std::string> path;  // the file's path with its folder resolved, when taken
    std::string refusal;              // why it is not, in French, when not
};

// `announced` is the event's "savedReplayPath" as it came; `record_folder`
// the recording folder OBS reported (none when it did not answer).
ObsClipCheck check_obs_clip(const nlohmann::json& announced, const std::optional<std::filesystem::path>& record_folder);

}  // namespace tarvo
