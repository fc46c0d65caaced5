/*
 * One process-wide channel record behind a mutex, reached by the free functions through a lazily
 * built static store.
 */
#include "studio/channel_info.h"

namespace tarvo {

ChannelInfo ChannelInfoStore::get() const {
    std::lock_guard lock(mutex_);
    return info_;
}

void ChannelInfoStore::set(ChannelInfo info) {
    std::lock_guard lock(mutex_);
    info_ = std::move(info);
}

namespace {

ChannelInfoStore& channel_info_store() {
    // Built once, on the first call, even when threads race.
    static ChannelInfoStore store;
    return store;
}

}  // namespace

ChannelInfo get_channel_info() { return channel_info_store().get(); }

void set_channel_info(ChannelInfo info) { channel_info_store().set(std::move(info)); }

}  // namespace tarvo
