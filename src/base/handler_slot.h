// A process-wide replaceable callback: a backend or a test installs its own,
// callers take a copy under the lock and call it without holding the lock.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace tarvo {

template <class Signature>
class HandlerSlot {
public:
    using Handler = std::function<Signature>;

    Handler get() {
        std::lock_guard lock(mutex_);
        return handler_;
    }
    // Gives back the handler it replaces.
    Handler set(Handler handler) {
        std::lock_guard lock(mutex_);
        return std::exchange(handler_, std::move(handler));
    }

private:
    std::mutex mutex_;
    Handler handler_;
};

// The process's one slot for Tag.
template <class Tag, class Signature>
HandlerSlot<Signature>& process_slot() {
    static HandlerSlot<Signature> slot;
    return slot;
}

}  // namespace tarvo
