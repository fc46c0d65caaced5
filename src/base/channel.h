// Channels between threads: an unbounded FIFO with any number of senders, a
// bounded FIFO with try-send (capacity 0: a rendezvous, where a value is only
// handed over to a receiver waiting at that moment), and a one-shot slot. A channel is disconnected
// for its receiver when every sender is gone (after what was queued has been
// taken), and for its senders when the receiver is gone: a send then fails and
// the value is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvo {

enum class RecvStatus { Ok, Timeout, Disconnected };
enum class TrySendStatus { Ok, Full, Disconnected };

namespace detail {
template <class T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> queue;
    std::size_t capacity = 0;  // 0: unbounded
    bool rendezvous = false;   // a value is only taken while a receiver waits
    std::size_t waiting = 0;   // receivers blocked in a receive
    std::size_t senders = 0;
    // Whether a sender may queue one more value now.
    bool has_room() const {
        if (rendezvous) return waiting > queue.size();
        return capacity == 0 || queue.size() < capacity;
    }
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
    Sender(const Sender& other) : core_(other.core_) { attach(); }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { detach(); }

    // Blocks on a full bounded channel; never blocks on an unbounded one.
    // False when the receiver is gone (the value is dropped).
    bool send(T value) {
        if (!core_) return false;
        std::unique_lock lock(core_->mutex);
        core_->writable.wait(lock, [&] { return !core_->receiver_alive || core_->has_room(); });
        if (!core_->receiver_alive) return false;
        core_->queue.push_back(std::move(value));
        lock.unlock();
        core_->readable.notify_one();
        return true;
    }

    // Never blocks: Full when a bounded channel holds its capacity.
    TrySendStatus try_send(T value) {
        if (!core_) return TrySendStatus::Disconnected;
        std::unique_lock lock(core_->mutex);
        if (!core_->receiver_alive) return TrySendStatus::Disconnected;
        if (!core_->has_room()) return TrySendStatus::Full;
        core_->queue.push_back(std::move(value));
        lock.unlock();
        core_->readable.notify_one();
        return TrySendStatus::Ok;
    }

    bool connected() const {
        if (!core_) return false;
        std::lock_guard lock(core_->mutex);
        return core_->receiver_alive;
    }
    explicit operator bool() const { return core_ != nullptr; }

private:
    void attach() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    void detach() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            --core_->senders;
        }
        core_->readable.notify_all();
        core_.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for a value; nothing once every sender is gone and the queue is empty.
    std::optional<T> recv() {
        if (!core_) return std::nullopt;
        std::unique_lock lock(core_->mutex);
        ++core_->waiting;
        core_->writable.notify_all();
        core_->readable.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
        --core_->waiting;
        return take(lock);
    }

    template <class Rep, class Period>
    RecvStatus recv_timeout(std::chrono::duration<Rep, Period> wait, T& out) {
        if (!core_) return RecvStatus::Disconnected;
        std::unique_lock lock(core_->mutex);
        ++core_->waiting;
        core_->writable.notify_all();
        bool ready = core_->readable.wait_for(lock, wait, [&] { return !core_->queue.empty() || core_->senders == 0; });
        --core_->waiting;
        if (!ready) return RecvStatus::Timeout;
        auto v = take(lock);
        if (!v) return RecvStatus::Disconnected;
        out = std::move(*v);
        return RecvStatus::Ok;
    }

    // Never waits.
    RecvStatus try_recv(T& out) {
        if (!core_) return RecvStatus::Disconnected;
        std::unique_lock lock(core_->mutex);
        if (core_->queue.empty()) return core_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout;
        out = std::move(*take(lock));
        return RecvStatus::Ok;
    }

    explicit operator bool() const { return core_ != nullptr; }

private:
    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        if (core_->queue.empty()) return std::nullopt;
        T v = std::move(core_->queue.front());
        core_->queue.pop_front();
        lock.unlock();
        core_->writable.notify_one();
        return v;
    }
    void close() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            core_->queue.clear();
        }
        core_->writable.notify_all();
        core_.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    core->capacity = capacity;
    core->rendezvous = capacity == 0;
    return {Sender<T>(core), Receiver<T>(core)};
}

// One value, once. The sender is consumed by send; the receiver learns of a
// sender dropped without sending as Disconnected.
template <class T>
class OneshotSender {
public:
    explicit OneshotSender(Sender<T> inner) : inner_(std::move(inner)) {}
    bool send(T value) && {
        Sender<T> s = std::move(inner_);
        return s.try_send(std::move(value)) == TrySendStatus::Ok;
    }

private:
    Sender<T> inner_;
};

template <class T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(Receiver<T> inner) : inner_(std::move(inner)) {}
    std::optional<T> recv() { return inner_.recv(); }
    template <class Rep, class Period>
    RecvStatus recv_timeout(std::chrono::duration<Rep, Period> wait, T& out) {
        return inner_.recv_timeout(wait, out);
    }

private:
    Receiver<T> inner_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
    auto [s, r] = bounded_channel<T>(1);
    return {OneshotSender<T>(std::move(s)), OneshotReceiver<T>(std::move(r))};
}

}  // namespace tarvo
