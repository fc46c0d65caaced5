// Turns one captured packet, in the device's own layout, into stereo floats.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/audio_ring.h"

namespace tarvo {

// How the samples of a device packet are laid out.
struct PacketLayout {
    uint32_t channels = 0;
    uint32_t stride = 0;            // bytes per frame
    uint32_t bytes_per_sample = 0;
    bool is_float = false;
};

// `frames` stereo frames from `data` (frame k at byte k × stride). Missing data
// or a silent packet gives silence. Samples: 32-bit float, or signed 16-, 24- or
// 32-bit little-endian integers; any other width reads as 0. Mono goes to both
// sides; with two channels or more, channel 0 is left and channel 1 right, and
// a third channel (front centre) is added to both at 0.707; further channels
// are dropped. Reads never leave the packet's frames × stride bytes.
std::vector<StereoFrame> convert_packet(const uint8_t* data, uint32_t frames, const PacketLayout& layout, bool silent);
// The same into `out`, whose storage is reused from one packet to the next.
void convert_packet_into(const uint8_t* data, uint32_t frames, const PacketLayout& layout, bool silent,
                         std::vector<StereoFrame>& out);

}  // namespace tarvo
