/*
 * Accepts a path announced in a JSON value only when it names a regular file of the user that
 * probes as video. The value must be a non-empty absolute path lying directly in the given record
 * folder or in the clips folder; the file is then opened without following links and judged
 * through that one descriptor. Each refusal gives no path and a short reason; success gives the
 * placed path.
 */
#include "obs/obs_clip_check.h"

#include "core/paths.h"
#include "library/clip_folders.h"
#include "platform/opened_file.h"
#include "platform/video_file.h"

namespace tarvo {

namespace fs = std::filesystem;

ObsClipCheck check_obs_clip(const nlohmann::json& announced, const std::optional<fs::path>& record_folder) {
    if (!announced.is_string() || announced.get_ref<const std::string&>().empty())
        return {std::nullopt, "chemin absent ou qui n'est pas un texte"};
    const fs::path path(announced.get<std::string>());
    if (!path.is_absolute()) return {std::nullopt, "chemin relatif"};
    std::optional<fs::path> placed;
    // The given record folder is tried first, the clips folder only when that fails or none is
    // given.
    if (record_folder) placed = directly_in(path, *record_folder);
    if (!placed) placed = directly_in(path, clips_folder());
    if (!placed) return {std::nullopt, "hors du dossier d'enregistrement d'OBS"};
    // Opened once: what is judged and probed is what the descriptor holds.
    auto file = platform::OpenedFile::open_no_links(*placed);
    if (!file) return {std::nullopt, "pas un fichier ordinaire à toi"};
    const auto state = file->state();
    if (!state || !own_single_file(*state)) return {std::nullopt, "pas un fichier ordinaire à toi"};
    if (!platform::probe_video_file(*file)) return {std::nullopt, "pas une vidéo MP4 ou Matroska"};
    // The path returned is the one directly_in gave, not the text as announced.
    return {placed->native(), {}};
}

}  // namespace tarvo
