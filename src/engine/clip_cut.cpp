/*
 * Cuts a clip out of the replay ring and checks it before anything is written. cut_replay_ring
 * works under the ring's lock: it picks a starting keyframe, copies the packets from there to the
 * newest one, and takes the ring's header or one recovered from the cut. check_clip_cut then
 * rejects a cut with no header or too few packets.
 */
#include "engine/clip_cut.h"

#include <algorithm>

#include "engine/parameter_sets.h"

namespace tarvo {

std::variant<ClipCut, std::string> cut_replay_ring(ReplayRing& ring, uint32_t clip_seconds, uint32_t requested_seconds) {
    auto s = ring.lock();
    const auto& packets = s->packets;
    if (packets.empty()) return std::string(kNoPicturesYet);

    const int64_t seconds = std::min(clip_seconds, requested_seconds);
    // Times are in 100-ns units. For example, a request of 300 s against a clip of 30 s gives 30
    // s, so a newest packet at 1,000,000,000 puts the start at 700,000,000.
    const int64_t start = packets.back().time - seconds * 10'000'000;

    // The last keyframe at or before start; else the oldest keyframe; else the oldest packet.
    std::size_t first = packets.size();
    // The scan runs backward, so the first match is the latest keyframe not after the start.
    for (std::size_t i = packets.size(); i-- > 0;) {
        if (packets[i].keyframe && packets[i].time <= start) {
            first = i;
            break;
        }
    }
    // This branch runs when the ring is shorter than asked. It falls back to the oldest keyframe,
    // and with no keyframe at all it falls back to index 0.
    if (first == packets.size()) {
        auto key = std::find_if(packets.begin(), packets.end(), [](const EncodedPacket& p) { return p.keyframe; });
        first = key == packets.end() ? 0 : static_cast<std::size_t>(key - packets.begin());
    }

    ClipCut cut;
    cut.packets.assign(packets.begin() + static_cast<std::ptrdiff_t>(first), packets.end());
    if (s->header) {
        cut.header = s->header;
    } else {
        auto key = std::find_if(cut.packets.begin(), cut.packets.end(), [](const EncodedPacket& p) { return p.keyframe; });
        if (key != cut.packets.end() && key->data) cut.header = find_parameter_sets(*key->data);
    }
    cut.width = s->width;
    cut.height = s->height;
    return cut;
}

std::optional<std::string> check_clip_cut(const ClipCut& cut, uint32_t fps) {
    if (!cut.header) return std::string(kMissingVideoHeader);
    // This is integer division: 60 fps needs 30 packets, and at 1 fps any count passes.
    if (cut.packets.size() < fps / 2) return std::string(kTooFewPictures);
    return std::nullopt;
}

}  // namespace tarvo
