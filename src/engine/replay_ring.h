// The video memory of one recording session: the last seconds of encoded
// access units, always starting on a keyframe, plus what a clip writer or a
// live stream needs besides the packets (frame size, encoder name, sequence
// header). While a live stream is attached, every appended packet is also
// offered to the stream's bounded channel without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "engine/encoded_packet.h"

namespace tarvo {

// Raised by the ring when the live channel was full and a packet was left out;
// the stream side swaps it back to false and waits for the next keyframe.
using ResyncFlag = std::shared_ptr<std::atomic<bool>>;

struct LivePair {
    Sender<EncodedPacket> sender;
    ResyncFlag resync;
};

// Keeps the blocks a container gives back and hands them out again for a
// request of the same size: a queue that grows at one end and shrinks at the
// other (a deque's nodes) then allocates nothing once it has its length.
// Copies of the allocator share the cache, so the container must be used
// under one lock; a copied container gets a cache of its own.
struct RecycledBlocks {
    static constexpr size_t kKept = 16;
    RecycledBlocks() { free.reserve(kKept); }
    ~RecycledBlocks() {
        for (auto& [bytes, p] : free) ::operator delete(p);
    }
    RecycledBlocks(const RecycledBlocks&) = delete;
    RecycledBlocks& operator=(const RecycledBlocks&) = delete;
    std::vector<std::pair<size_t, void*>> free;  // (bytes, block)
};

template <class T>
class RecyclingAllocator {
public:
    using value_type = T;

    RecyclingAllocator() : cache_(std::make_shared<Cache>()) {}
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>& other) noexcept : cache_(other.cache_) {}  // NOLINT

    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        auto& free = cache_->free;
        for (size_t i = free.size(); i-- > 0;) {
            if (free[i].first == bytes) {
                void* p = free[i].second;
                free[i] = free.back();
                free.pop_back();
                return static_cast<T*>(p);
            }
        }
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, size_t n) noexcept {
        auto& free = cache_->free;
        if (free.size() < Cache::kKept) free.emplace_back(n * sizeof(T), p);
        else ::operator delete(p);
    }
    RecyclingAllocator select_on_container_copy_construction() const { return RecyclingAllocator(); }

    template <class U>
    bool operator==(const RecyclingAllocator<U>& other) const noexcept {
        return cache_ == other.cache_;
    }

private:
    template <class U>
    friend class RecyclingAllocator;
    using Cache = RecycledBlocks;
    std::shared_ptr<Cache> cache_;
};

using PacketQueue = std::deque<EncodedPacket, RecyclingAllocator<EncodedPacket>>;

// Everything the ring holds; reach it only through ReplayRing::Locked.
struct ReplayRingState {
    std::optional<LivePair> live;
    PacketQueue packets;  // append order = time order; front is the oldest
    std::string encoder_name;
    std::optional<std::vector<uint8_t>> header;  // SPS/PPS, set once
    uint32_t width = 0;
    uint32_t height = 0;
};

class ReplayRing {
public:
    // The ring's fields while its lock is held.
    class Locked {
    public:
        explicit Locked(ReplayRing& ring) : lock_(ring.mutex_), state_(ring.state_) {}
        ReplayRingState* operator->() { return &state_; }
        ReplayRingState& operator*() { return state_; }

    private:
        std::unique_lock<std::mutex> lock_;
        ReplayRingState& state_;
    };

    Locked lock() { return Locked(*this); }

    // Small accessors, each taking the lock once.
    std::string encoder_name() {
        auto s = lock();
        return s->encoder_name;
    }
    bool live_attached() {
        auto s = lock();
        return s->live.has_value();
    }
    // Whether the live channel was lately found full (a packet left out and
    // the stream not yet back on a keyframe).
    bool live_behind() {
        auto s = lock();
        return s->live && s->live->resync && s->live->resync->load();
    }
    // Installs a live pair in place of any older one (whose sender is dropped).
    void attach_live(LivePair pair) {
        auto s = lock();
        s->live = std::move(pair);
    }
    // Drops the live pair, which closes the live channel for its receiver.
    void detach_live() {
        auto s = lock();
        s->live.reset();
    }

private:
    std::mutex mutex_;
    ReplayRingState state_;
};

// Sizes an empty queue for `packets` packets, so that holding that many never
// reallocates its bookkeeping (a steady recording allocates nothing).
void reserve_packet_queue(PacketQueue& q, size_t packets);

// Appends one packet (offering it to the live channel first, never waiting),
// then trims the queue to `window` (100-ns units) behind the packet's time and
// to its first keyframe.
void push_encoded_packet(ReplayRing& ring, EncodedPacket packet, int64_t window);

// The window that the capture thread passes: the clip length plus 5 s.
inline int64_t ring_window(uint32_t clip_seconds) {
    return static_cast<int64_t>(clip_seconds) * 10'000'000 + 50'000'000;
}

}  // namespace tarvo
