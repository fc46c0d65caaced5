// A shared block of fields behind one (non re-entrant) lock. Holders lock it
// only to copy fields out, or to change fields.
#pragma once

#include <mutex>
#include <utility>

namespace tarvo {

template <class Fields>
class LockedBlock {
public:
    LockedBlock() = default;
    explicit LockedBlock(Fields fields) : fields_(std::move(fields)) {}
    std::mutex& mutex() { return mutex_; }
    // Valid only while mutex() is held.
    Fields& locked() { return fields_; }
    Fields snapshot() {
        std::lock_guard lock(mutex_);
        return fields_;
    }

private:
    std::mutex mutex_;
    Fields fields_;
};

}  // namespace tarvo
