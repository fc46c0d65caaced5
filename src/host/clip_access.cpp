#include "host/clip_access.h"

#include <filesystem>
#include <system_error>

#include "core/paths.h"
#include "library/clip_path.h"

namespace tarvo {

std::optional<std::string> allowed_clip_path(std::optional<std::string_view> requested) {
    namespace fs = std::filesystem;
    if (!requested || requested->empty()) return std::nullopt;
    if (!has_mp4_extension(file_name(*requested))) return std::nullopt;
    std::error_code ec;
    const fs::path real = fs::canonical(fs::path(std::string(*requested)), ec);
    if (ec) return std::nullopt;
    if (!fs::is_regular_file(real, ec) || ec) return std::nullopt;
    if (!has_mp4_extension(real.filename().string())) return std::nullopt;
    const fs::path folder = fs::canonical(clips_folder(), ec);
    if (ec || real.parent_path() != folder) return std::nullopt;
    return real.string();
}

}  // namespace tarvo
