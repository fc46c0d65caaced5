#include "host/clip_pictures.h"

#include <chrono>
#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/guarded.h"
#include "host/clip_access.h"
#include "platform/clip_picture.h"

namespace tarvo {

namespace {

// Where the picture is taken: one second in, or the middle of a shorter clip
// (the decoder takes the track's last picture when the clip is shorter).
constexpr double kPictureAt = 1.0;

// Pictures kept in memory, the most recently used first; a few kilobytes
// each.
constexpr std::size_t kKeptPictures = 200;

struct Kept {
    std::string path;
    uintmax_t size = 0;
    std::filesystem::file_time_type changed;
    std::string jpeg;  // empty: the file has no picture
};

struct PictureCache {
    std::list<Kept> kept;
    uint64_t decoded = 0;
};

Guarded<PictureCache>& cache() {
    static Guarded<PictureCache> c;
    return c;
}

// One decode at a time, whichever connection asks.
std::mutex& decoding() {
    static std::mutex m;
    return m;
}

// The kept picture of that file version, moved to the front; nullptr when
// none. Called with the cache locked.
const Kept* find_kept(PictureCache& c, const std::string& path, uintmax_t size,
                      std::filesystem::file_time_type changed) {
    for (auto it = c.kept.begin(); it != c.kept.end(); ++it) {
        if (it->path != path) continue;
        if (it->size != size || it->changed != changed) {
            c.kept.erase(it);
            return nullptr;
        }
        c.kept.splice(c.kept.begin(), c.kept, it);
        return &c.kept.front();
    }
    return nullptr;
}

PageResponse picture_response(const std::string& jpeg) {
    if (jpeg.empty()) return text_response(404, "text/plain", "pas d'image");
    return text_response(200, "image/jpeg", jpeg);
}

}  // namespace

PageResponse serve_clip_picture(std::optional<std::string_view> file) {
    const auto path = allowed_clip_path(file);
    if (!path) return text_response(403, "text/plain", "interdit");
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(*path, ec);
    const auto changed = ec ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(*path, ec);
    if (ec) return text_response(404, "text/plain", "pas d'image");

    {
        auto c = cache().access();
        if (const Kept* k = find_kept(*c, *path, size, changed)) return picture_response(k->jpeg);
    }
    std::lock_guard one_at_a_time(decoding());
    {
        // Another connection may have decoded it while this one waited.
        auto c = cache().access();
        if (const Kept* k = find_kept(*c, *path, size, changed)) return picture_response(k->jpeg);
    }
    const auto jpeg = platform::clip_picture_jpeg(*path, kPictureAt, kClipPictureWidth, kClipPictureHeight);
    Kept k{*path, size, changed, jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string()};
    PageResponse response = picture_response(k.jpeg);
    auto c = cache().access();
    ++c->decoded;
    find_kept(*c, *path, size, changed);  // drops an older version of the file
    c->kept.push_front(std::move(k));
    if (c->kept.size() > kKeptPictures) c->kept.pop_back();
    return response;
}

uint64_t clip_pictures_decoded() {
    return cache().access()->decoded;
}

}  // namespace tarvo
