/*
 * Admits a requested clip path only as a clip the page may show.
 */
#include "host/clip_access.h"

#include "library/clip_folders.h"

namespace tarvo {

std::optional<std::string> allowed_clip_path(std::optional<std::string_view> requested) {
    return clip_file_for(requested, ClipUse::Show);
}

}  // namespace tarvo
