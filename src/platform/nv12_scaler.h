// Scaling a BGRA picture (full range) into a rectangle of an NV12 picture
// (BT.709, limited range 16-235) and filling the rest of it with black.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/result.h"
#include "platform/video_frame.h"

namespace tarvo::platform {

struct Rect {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t right = 0;
    uint32_t bottom = 0;
    bool operator==(const Rect&) const = default;
};

class Nv12Scaler {
public:
    virtual ~Nv12Scaler() = default;
    // Draws `source` (of the source size given at creation) into `target`
    // (of the output size), scaled into the destination rectangle.
    virtual Result<void> scale_into(const BgraView& source, const Nv12Planes& target) = 0;
    Result<void> scale(const BgraView& source, Nv12Frame& target) {
        return scale_into(source, target.planes());
    }
};

// source size → destination rectangle inside an output of out_width × out_height.
Result<std::unique_ptr<Nv12Scaler>> create_nv12_scaler(uint32_t source_width, uint32_t source_height,
                                                            uint32_t out_width, uint32_t out_height,
                                                            const Rect& destination);

}  // namespace tarvo::platform
