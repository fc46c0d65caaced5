/*
 * Holds the latest preview image, the page's last request time and a version counter under one
 * mutex. A condition variable wakes request_next whenever store or clear_image bumps the version.
 * Images are ignored until a first request marks the slot as asked, and wanted tells the capture
 * side whether a request came within the last 4 s.
 */
#include "studio/preview_slot.h"

namespace tarvo {

namespace {
constexpr int64_t kWantedFor = 4 * 10'000'000;  // 4 s in 100-ns units
}

std::optional<PreviewImage> PreviewSlot::request(int64_t now, std::optional<uint32_t> width) {
    std::lock_guard lock(mutex_);
    last_request_ = now;
    if (width) shown_width_ = *width;
    return image_;
}

std::optional<PreviewImage> PreviewSlot::request_next(std::chrono::milliseconds longest, int64_t now,
                                                      std::optional<uint32_t> width) {
    std::unique_lock lock(mutex_);
    last_request_ = now;
    if (width) shown_width_ = *width;
    // The call waits only when an image exists and this caller already has its version. With no
    // image it returns at once with none. After a timeout it returns the same image again. The
    // predicate filters out spurious wakeups.
    if (image_ && version_ == given_) changed_.wait_for(lock, longest, [&] { return version_ != given_; });
    given_ = version_;
    return image_;
}

uint32_t PreviewSlot::shown_width() const {
    std::lock_guard lock(mutex_);
    return shown_width_;
}

void PreviewSlot::store(PreviewImage image) {
    std::lock_guard lock(mutex_);
    // Before any request an image is dropped without bumping the version, so a waiting
    // request_next is not woken by it.
    if (!last_request_) return;
    image_ = std::move(image);
    ++version_;
    changed_.notify_all();
}

void PreviewSlot::clear_image() {
    std::lock_guard lock(mutex_);
    if (!last_request_) return;
    image_.reset();
    ++version_;
    changed_.notify_all();
}

bool PreviewSlot::wanted(int64_t now) const {
    std::lock_guard lock(mutex_);
    // Example: with a request at 0, now = 39,999,999 is wanted and now = 40,000,000 is not.
    return last_request_ && now - *last_request_ < kWantedFor;
}

PreviewSlot& preview_slot() {
    // Never destroyed: a page request may still wait on it while the process exits.
    static PreviewSlot* slot = new PreviewSlot;
    return *slot;
}

bool preview_wanted() { return preview_slot().wanted(); }

void set_preview(std::string bytes, std::string media_type) {
    preview_slot().store({std::move(bytes), std::move(media_type)});
}

}  // namespace tarvo
