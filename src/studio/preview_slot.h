// The live preview image shared between the preview thread and the page
// server, with the time of the page's last preview request.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace tarvo {

struct PreviewImage {
    std::string bytes;
    std::string media_type;
};

class PreviewSlot {
public:
    // A page request at `now` (monotonic 100-ns units): stores the request
    // time and gives a copy of the latest image, if any.
    std::optional<PreviewImage> request(int64_t now = monotonic_100ns());

    // Replaces the latest image.
    void store(PreviewImage image);

    // True when the page asked at least once and its last request is less
    // than 4 whole seconds before `now`.
    bool wanted(int64_t now = monotonic_100ns()) const;

private:
    mutable std::mutex mutex_;
    std::optional<int64_t> last_request_;  // none until the first request
    std::optional<PreviewImage> image_;
};

// The process's slot.
PreviewSlot& preview_slot();

// preview_slot().wanted().
bool preview_wanted();

}  // namespace tarvo
