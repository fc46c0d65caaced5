/*
 * Opens the clip once and keeps the descriptor's state as the checked identity, then streams
 * exactly that many bytes through the same descriptor. The shared changed_ flag lets the caller
 * learn, after the transfer, whether the body stopped because the file changed.
 */
#include "library/upload_file.h"

#include <algorithm>

namespace tarvo {

std::variant<UploadFile, std::string> UploadFile::open(const std::filesystem::path& path) {
    auto opened = platform::OpenedFile::open_no_links(path);
    if (!opened) return opened.error().text();
    auto state = opened->state();
    if (!state) return state.error().text();
    return UploadFile(path, std::move(*opened), *state);
}

bool UploadFile::unchanged() const {
    const auto now = file_.state();
    // The descriptor check catches edits to the open file. The path check catches another file put
    // under the same name.
    if (!now || *now != checked_) return false;
    const auto named = platform::path_state(path_);
    return named && *named == checked_;
}

platform::HttpBodySource UploadFile::body() {
    *changed_ = false;
    return {checked_.size, [this](uint64_t offset, std::span<char> out) -> std::optional<size_t> {
                // Offsets at or past the checked size end the body with 0 bytes, so bytes appended
                // after the check are never read.
                if (offset >= checked_.size) return 0;
                // Example: size 1000, offset 900 and a 4096-byte buffer give want = 100.
                const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), checked_.size - offset));
                auto got = file_.read_at(offset, out.first(want));
                if (!got) return std::nullopt;
                if (*got < want || (offset + *got == checked_.size && !unchanged())) {
                    // Shorter than checked, or changed since: not one more byte.
                    *changed_ = true;
                    return std::nullopt;
                }
                return *got;
            }};
}

}  // namespace tarvo
