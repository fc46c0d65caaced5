/*
 * Stores posted events under a mutex and wakes every waiter on each post.
 */
#include "fakes/recording_proxy.h"

namespace tarvo::test {

bool RecordingProxy::post(AppEvent event) {
    {
        std::lock_guard lock(mutex_);
        // After close the event is dropped and never stored.
        if (closed_) return false;
        events_.push_back(std::move(event));
    }
    // The notify happens after the lock is released.
    posted_.notify_all();
    return true;
}

void RecordingProxy::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

std::vector<AppEvent> RecordingProxy::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool RecordingProxy::wait_for(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate rechecks the count after each wakeup. The call returns false if the timeout
    // passes first.
    return posted_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

}  // namespace tarvo::test
