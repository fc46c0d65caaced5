// One live stream from its delay to its end: pre-roll, connection, handshake,
// publish, headers, the media pump, and reconnection within a budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "engine/encoded_packet.h"
#include "engine/stream_link.h"
#include "live/stream_control.h"

namespace tarvo {

// Packets taken from the stream channel and not yet sent.
struct StreamQueue {
    std::deque<EncodedPacket> packets;
    bool awaiting_keyframe = true;
};

// The monotonic clock in 100-ns units, the clock of every session origin.
int64_t qpc_now_100ns();

// Waits up to `wait_ns` for a packet, then takes every waiting one; false when
// the channel is closed.
bool drain_stream_packets(StreamQueue& queue, StreamContext& context, int64_t wait_ns);

// Host and application of an ingest address, and the address to connect.
struct RtmpUrl {
    std::string host;     // as written, with its port if any
    std::string app;
    std::string connect;  // host, with ":1935" when it has no port
};
std::optional<RtmpUrl> parse_rtmp_url(std::string_view url);

// The text with every occurrence of the stream key masked.
std::string hide_key(std::string text, std::string_view key);

// Drops the packets whose time on the air (`cutoff`, the stream clock) has
// passed; when any went, also those up to the next keyframe, and with none
// left the queue awaits a keyframe.
void skip_to_present(StreamQueue& queue, int64_t cutoff);

// The whole stream; nothing when it was stopped (or its channel closed),
// else the error text that ended it. `reconnecting`, when given, is raised
// while the stream, once on the air, has lost its connection and is getting
// it back, and is clear when the stream ends.
std::optional<std::string> run_live_stream(const StreamTarget& target, StreamContext& context, std::atomic<bool>& stop,
                                           std::atomic<bool>& connected, std::atomic<bool>* reconnecting = nullptr);

}  // namespace tarvo
