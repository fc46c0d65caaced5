// user-dirs.dirs: the videos folder it names always lies where it says, and
// a value relative to the home stays below the clips base.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/user_dirs.h"
#include "fuzz_support.h"

using namespace tarvo;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto value = videos_dir_value(fuzz::as_text(data, size));
    const fs::path base = "/home/joueur";
    for (const auto& home : {std::optional<fs::path>("/home/joueur"), std::optional<fs::path>("/home/joueur/"),
                             std::optional<fs::path>()}) {
        const fs::path videos = videos_folder_from(base, value, home);
        fuzz::check(!videos.empty(), "an empty videos folder");
        if (value && value->starts_with("$HOME/"))
            fuzz::check(path_below(videos, base).has_value(), "a folder relative to the home left the base");
    }
    return 0;
}
