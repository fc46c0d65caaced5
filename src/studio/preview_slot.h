// The live preview image shared between the preview thread and the page
// server, with the time of the page's last preview request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace tarvo {

struct PreviewImage {
    std::string bytes;
    std::string media_type;  // "image/jpeg" or "image/bmp"
};

// Never asked until the page's first preview request; asked from then on,
// with the time of the newest request and the latest image, if any.
class PreviewSlot {
public:
    // A page request at `now` (monotonic 100-ns units): the slot becomes
    // asked, stores the request time (and the width in pixels the page shows
    // the preview at, when it says) and gives a copy of the latest image.
    std::optional<PreviewImage> request(int64_t now = monotonic_100ns(), std::optional<uint32_t> width = std::nullopt);

    // The request of the page's preview loop: as request(), but while the
    // latest image is the one the previous such request got, it first waits
    // up to `longest` for a newer one (or for the image's clearing). The page
    // then loads and paints each image once, at the pace the capture makes
    // them (slower whenever the capture falls behind), never the same one
    // again in between.
    std::optional<PreviewImage> request_next(std::chrono::milliseconds longest, int64_t now = monotonic_100ns(),
                                             std::optional<uint32_t> width = std::nullopt);

    // The width the page last said it shows the preview at; 0 until it says.
    uint32_t shown_width() const;

    // Replaces the latest image; thrown away while the slot was never asked.
    // The request time stays.
    void store(PreviewImage image);

    // At the end of a capture: the image becomes none, the request time
    // stays. A never-asked slot is left alone.
    void clear_image();

    // True when the page asked at least once and its last request is less
    // than 4 s before `now`, at the clock's full precision. Changes nothing.
    bool wanted(int64_t now = monotonic_100ns()) const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t version_ = 0;  // counts the stores and clearings of the image
    uint64_t given_ = 0;    // the version request_next gave last
    std::optional<int64_t> last_request_;  // none while never asked
    uint32_t shown_width_ = 0;
    std::optional<PreviewImage> image_;
};

// The process's slot.
PreviewSlot& preview_slot();

// preview_slot().wanted().
bool preview_wanted();

// preview_slot().store({bytes, media_type}).
void set_preview(std::string bytes, std::string media_type);

}  // namespace tarvo
