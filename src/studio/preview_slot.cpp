#include "studio/preview_slot.h"

namespace tarvo {

std::optional<PreviewImage> PreviewSlot::request(int64_t now) {
    std::lock_guard lock(mutex_);
    last_request_ = now;
    return image_;
}

void PreviewSlot::store(PreviewImage image) {
    std::lock_guard lock(mutex_);
    image_ = std::move(image);
}

bool PreviewSlot::wanted(int64_t now) const {
    std::lock_guard lock(mutex_);
    if (!last_request_) return false;
    const int64_t whole_seconds = (now - *last_request_) / 10'000'000;
    return whole_seconds < 4;
}

PreviewSlot& preview_slot() {
    static PreviewSlot slot;
    return slot;
}

bool preview_wanted() { return preview_slot().wanted(); }

}  // namespace tarvo
