// State shared between threads behind one (non re-entrant) lock. access()
// hands out a handle that holds the lock for as long as it lives, and
// reaches the state through -> and *; snapshot() copies the state out.
// mutex() and locked() serve the few holders that need the lock itself: a
// condition variable's wait, or a lock released before a slow call.
#pragma once

#include <mutex>
#include <utility>

namespace tarvo {

template <class T>
class Guarded {
public:
    // The state while the lock is held.
    class Access {
    public:
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }

    private:
        friend class Guarded;
        Access(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    Access access() { return Access(mutex_, value_); }
    T snapshot() {
        std::lock_guard lock(mutex_);
        return value_;
    }

    std::mutex& mutex() { return mutex_; }
    // Valid only while mutex() is held.
    T& locked() { return value_; }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace tarvo
