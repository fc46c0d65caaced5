#include "engine/replay_ring.h"

namespace tarvo {

namespace {

// packet time − window with two's-complement wrapping (no signed overflow).
int64_t wrapping_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace

void reserve_packet_queue(PacketQueue& q, size_t packets) {
    if (!q.empty()) return;
    // A queue that grows at one end and shrinks at the other moves along its
    // map of blocks and re-centres it in place while the blocks in use fill
    // less than half of it; grown once to twice the length it will hold, it
    // never needs a larger map.
    q.resize(packets * 2);
    q.clear();
}

void push_encoded_packet(ReplayRing& ring, EncodedPacket packet, int64_t window) {
    auto s = ring.lock();
    if (s->live) {
        switch (s->live->sender.try_send(packet)) {
            case TrySendStatus::Ok:
                break;
            case TrySendStatus::Full:
                s->live->resync->store(true);
                break;
            case TrySendStatus::Disconnected:
                s->live.reset();
                break;
        }
    }
    const int64_t limit = wrapping_sub(packet.time, window);
    auto& q = s->packets;
    q.push_back(std::move(packet));
    while (!q.empty() && q.front().time < limit) q.pop_front();
    while (!q.empty() && !q.front().keyframe) q.pop_front();
}

}  // namespace tarvo
