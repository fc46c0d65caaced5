// One H.264 access unit as the encoder produced it, and the block storage
// that holds the bytes of a session's access units without an allocation
// per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace tarvo {

// The immutable bytes of one access unit, shared by the ring, the live
// channel and any clip cut: a slice of a block that stays alive while any
// slice of it does. Reads like a pointer to a byte span.
class PacketBytes {
public:
    PacketBytes() = default;
    PacketBytes(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
    // A buffer of its own (one-off packets and tests).
    template <class V>
        requires std::is_convertible_v<V*, const std::vector<uint8_t>*>
    PacketBytes(std::shared_ptr<V> whole)  // NOLINT(google-explicit-constructor)
        : owner_(whole), bytes_(whole ? std::span<const uint8_t>(*whole) : std::span<const uint8_t>()) {}
    PacketBytes(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes)
        : owner_(std::move(owner)), bytes_(bytes) {}

    explicit operator bool() const { return owner_ != nullptr; }
    const std::span<const uint8_t>& operator*() const { return bytes_; }
    const std::span<const uint8_t>* operator->() const { return &bytes_; }
    const uint8_t* get() const { return bytes_.data(); }
    // Holders of the block (or own buffer) this slice lives in.
    long use_count() const { return owner_.use_count(); }

private:
    std::shared_ptr<const void> owner_;
    std::span<const uint8_t> bytes_;
};

struct EncodedPacket {
    PacketBytes data;  // Annex-B bytes with start codes
    int64_t time = 0;  // 100-ns units of the session clock
    bool keyframe = false;
};

// Copies access units into large blocks, one after the other. A block is
// written again once no slice of it is held any more (the ring lets go of
// its oldest packets first, so blocks free up in order), so the steady state
// allocates nothing. Used by one thread; the slices may be released anywhere.
class PacketStore {
public:
    static constexpr size_t kBlockBytes = size_t(1) << 20;
    // Free blocks kept beyond the one being filled; more are released.
    static constexpr size_t kSpareBlocks = 2;

    PacketBytes store(std::span<const uint8_t> bytes);

    // Blocks allocated so far and still owned by the store.
    size_t block_count() const { return blocks_.size(); }

private:
    struct Block {
        std::unique_ptr<uint8_t[]> bytes;
        size_t capacity = 0;
        size_t used = 0;
    };
    static bool unused(const std::shared_ptr<Block>& block);

    std::vector<std::shared_ptr<Block>> blocks_;
    std::shared_ptr<Block> current_;
};

}  // namespace tarvo
