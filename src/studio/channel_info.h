// The streamer's channel as the live scene shows it: the name and the
// upcoming streams. One record for the process, replaced whole and read as a
// copy, each under the record's own lock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tarvo {

struct UpcomingStream {
    std::string when;  // day-and-time label
    std::string game;
};

struct ChannelInfo {
    std::string name;
    std::vector<UpcomingStream> upcoming;  // in showing order
};

class ChannelInfoStore {
public:
    // A copy of the record; an empty name and no upcoming stream before the first set.
    ChannelInfo get() const;
    // Replaces the whole record.
    void set(ChannelInfo info);

private:
    mutable std::mutex mutex_;
    ChannelInfo info_;
};

ChannelInfo get_channel_info();
void set_channel_info(ChannelInfo info);

}  // namespace tarvo
