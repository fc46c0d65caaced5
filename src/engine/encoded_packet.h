// One H.264 access unit as the encoder produced it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tarvo {

struct EncodedPacket {
    // Annex-B bytes with start codes; immutable and shared by the ring, the
    // live channel and any clip cut.
    std::shared_ptr<const std::vector<uint8_t>> data;
    int64_t time = 0;  // 100-ns units of the session clock
    bool keyframe = false;
};

}  // namespace tarvo
