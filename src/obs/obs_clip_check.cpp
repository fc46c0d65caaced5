#include "obs/obs_clip_check.h"

#include "base/utf8_text.h"
#include "core/paths.h"
#include "library/clip_folders.h"
#include "platform/video_file.h"

namespace tarvo {

namespace fs = std::filesystem;

ObsClipCheck check_obs_clip(const nlohmann::json& announced, const std::optional<fs::path>& record_folder) {
    if (!announced.is_string() || announced.get_ref<const std::string&>().empty())
        return {std::nullopt, "chemin absent ou qui n'est pas un texte"};
    const fs::path path(announced.get<std::string>());
    if (!path.is_absolute()) return {std::nullopt, "chemin relatif"};
    std::optional<fs::path> placed;
    if (record_folder) placed = directly_in(path, *record_folder);
    if (!placed) placed = directly_in(path, clips_folder());
    if (!placed) return {std::nullopt, "hors du dossier d'enregistrement d'OBS"};
    if (!platform::own_regular_file(*placed)) return {std::nullopt, "pas un fichier ordinaire à toi"};
    if (!platform::probe_video_file(*placed)) return {std::nullopt, "pas une vidéo MP4 ou Matroska"};
    return {placed->native(), {}};
}

std::string log_safe(std::string_view text, std::size_t max) {
    std::string out = valid_utf8(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    if (out.size() > max) {
        std::string_view cut = utf8_prefix(out, max);
        while (cut.size() > max) cut = utf8_prefix(cut, utf8_length(cut) - 1);
        out = std::string(cut) + "…";
    }
    return out;
}

}  // namespace tarvo
