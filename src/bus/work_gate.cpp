/*
 * Counts passes of each work kind under one mutex, and one condition variable wakes waiters on
 * each entry, leave and stop request. A WorkPass remembers its gate and kind and leaves exactly
 * once: through leave, move-assignment or destruction. Stop callbacks collected by on_end run
 * after the lock is dropped.
 */
#include "bus/work_gate.h"

#include <utility>

namespace tarvo {

// The moved-from pass loses its gate, so only the new pass leaves.
WorkPass::WorkPass(WorkPass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), kind_(other.kind_) {}

WorkPass& WorkPass::operator=(WorkPass&& other) noexcept {
    if (this != &other) {
        // The pass being overwritten first leaves its own gate, so its count is not kept forever.
        leave();
        gate_ = std::exchange(other.gate_, nullptr);
        kind_ = other.kind_;
    }
    return *this;
}

void WorkPass::leave() {
    if (WorkGate* gate = std::exchange(gate_, nullptr)) gate->leave(kind_);
}

WorkPass WorkGate::enter(WorkKind kind) {
    std::lock_guard lock(mutex_);
    // A closed door, whether closed for good or for a while, yields an empty pass and counts
    // nothing.
    if (closed_) return {};
    ++counts_.n[static_cast<std::size_t>(kind)];
    changed_.notify_all();
    return WorkPass(this, kind);
}

SharedWorkPass WorkGate::enter_shared(WorkKind kind) {
    WorkPass pass = enter(kind);
    if (!pass) return nullptr;
    return std::make_shared<WorkPass>(std::move(pass));
}

void WorkGate::leave(WorkKind kind) {
    std::lock_guard lock(mutex_);
    --counts_.n[static_cast<std::size_t>(kind)];
    changed_.notify_all();
}

void WorkGate::close(std::string why) {
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard lock(mutex_);
        closed_ = std::move(why);
        for_good_ = true;
        stops.swap(on_end_);
    }
    // Run outside the lock, so a stop may call back into the gate.
    for (const auto& stop : stops) stop();
}

bool WorkGate::before_end(const std::function<void()>& step) {
    std::lock_guard lock(mutex_);
    if (for_good_) return false;
    step();
    return true;
}

void WorkGate::on_end(std::function<void()> stop) {
    {
        std::lock_guard lock(mutex_);
        if (!for_good_) {
            on_end_.push_back(std::move(stop));
            return;
        }
    }
    stop();
}

bool WorkGate::close_if_open(std::string why) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = std::move(why);
    return true;
}

void WorkGate::reopen(const std::string& why) {
    std::lock_guard lock(mutex_);
    // A close for good is never undone. Another reason, such as kProgramEnding replacing
    // kUpdateTakingOver, keeps the door shut.
    if (!for_good_ && closed_ == why) closed_.reset();
}

std::optional<std::string> WorkGate::closed_because() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool WorkGate::closed_for_good() const {
    std::lock_guard lock(mutex_);
    return for_good_;
}

WorkCounts WorkGate::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

bool WorkGate::wait_until(std::chrono::steady_clock::time_point deadline,
                          const std::function<bool(const WorkCounts&)>& done, bool or_stopping) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups. done is asked again, so a wake by the
    // deadline or by stopping reports the counts' own state.
    changed_.wait_until(lock, deadline, [&] { return (or_stopping && stopping_) || done(counts_); });
    return done(counts_);
}

void WorkGate::ask_to_stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

bool WorkGate::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

WorkGate& work_gate() {
    static WorkGate* gate = new WorkGate;  // outlives the threads that still work at exit
    return *gate;
}

std::string refused_work_text(const std::string& what, const WorkGate& gate) {
    const auto why = gate.closed_because();
    return why ? what + " : " + *why : what;
}

}  // namespace tarvo
