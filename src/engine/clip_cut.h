// The video of a clip cut out of the replay ring: from the last keyframe at or
// before the asked start to the newest packet, sharing the ring's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/encoded_packet.h"
#include "engine/replay_ring.h"

namespace tarvo {

inline constexpr const char* kNoPicturesYet = "Pas encore d'images, réessaie dans une seconde";
inline constexpr const char* kMissingVideoHeader = "En-tête vidéo manquant";
inline constexpr const char* kTooFewPictures = "Pas encore assez d'images, réessaie dans une seconde";

struct ClipCut {
    std::vector<EncodedPacket> packets;           // ring order; the bytes are shared, not copied
    std::optional<std::vector<uint8_t>> header;   // SPS/PPS in Annex-B form
    uint32_t width = 0;
    uint32_t height = 0;
};

// Cuts min(clip_seconds, requested_seconds) behind the newest packet, under
// the ring's lock. The header is the ring's own, else the parameter sets of
// the cut's first keyframe. An empty ring gives kNoPicturesYet.
std::variant<ClipCut, std::string> cut_replay_ring(ReplayRing& ring, uint32_t clip_seconds, uint32_t requested_seconds);

// The checks on a cut before anything is written: a header, then at least
// fps / 2 packets. The error text, or nothing.
std::optional<std::string> check_clip_cut(const ClipCut& cut, uint32_t fps);

}  // namespace tarvo
