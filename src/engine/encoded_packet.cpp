#include "engine/encoded_packet.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tarvo {

bool PacketStore::unused(const std::shared_ptr<Block>& block) {
    // Only the store's own references left: no slice can come back to life,
    // since slices are made only here. The fence orders the block's new
    // bytes after the last reader's release of its slice.
    if (block.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

PacketBytes PacketStore::store(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    if (!current_ || current_->capacity - current_->used < n) {
        current_.reset();
        // The smallest free block that is large enough (a block made for an
        // outsized packet stays free for the next one); free blocks beyond the
        // spare count (one for the outsized) go back to the system.
        std::shared_ptr<Block> chosen;
        for (const auto& block : blocks_) {
            if (block->capacity >= n && (!chosen || block->capacity < chosen->capacity) && unused(block)) chosen = block;
        }
        size_t spare = 0, spare_outsized = 0;
        std::erase_if(blocks_, [&](const std::shared_ptr<Block>& block) {
            if (block == chosen || !unused(block)) return false;
            if (block->capacity > kBlockBytes) return ++spare_outsized > 1;
            return ++spare > kSpareBlocks;
        });
        if (!chosen) {
            chosen = std::make_shared<Block>();
            chosen->capacity = std::max(n, kBlockBytes);
            chosen->bytes.reset(new uint8_t[chosen->capacity]);
            blocks_.push_back(chosen);
        }
        chosen->used = 0;
        current_ = std::move(chosen);
    }
    uint8_t* at = current_->bytes.get() + current_->used;
    if (n) std::memcpy(at, bytes.data(), n);
    current_->used += n;
    return PacketBytes(std::shared_ptr<const void>(current_, at), std::span<const uint8_t>(at, n));
}

}  // namespace tarvo
