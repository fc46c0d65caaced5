// Scaling and converting captured BGRA frames into NV12 frames of the
// session's output size, the picture kept in its aspect ratio between black
// bars.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "engine/screen_capture.h"
#include "platform/nv12_scaler.h"
#include "platform/result.h"
#include "platform/video_frame.h"

namespace tarvo {

// The output size of a session from its first frame (w × h) and its maximum
// height: the height capped at max_height with the width scaled alike, both
// rounded down to even.
FrameSize output_size(uint32_t width, uint32_t height, uint32_t max_height);

// Where a source of w × h lands inside an output of W × H: as large as fits,
// centred (an odd leftover pixel goes right or down).
platform::Rect letterbox_rects(uint32_t w, uint32_t h, uint32_t W, uint32_t H);

inline constexpr size_t kConverterOutputs = 6;

// One converter per source size; its output frames are reused in turn,
// each allocated when first used (a session that converts straight into its
// encoder's own frames never needs them).
struct VideoConverter {
    std::array<platform::Nv12Frame, kConverterOutputs> outputs;
    std::unique_ptr<platform::Nv12Scaler> scaler;
    uint32_t source_width = 0;
    uint32_t source_height = 0;
    uint32_t out_width = 0;
    uint32_t out_height = 0;
};

platform::Result<VideoConverter> create_video_converter(uint32_t source_width, uint32_t source_height,
                                                             uint32_t out_width, uint32_t out_height);

// Converts one source frame of the converter's source size into output slot
// frame_number % 6 and returns that slot.
platform::Result<const platform::Nv12Frame*> convert_frame(VideoConverter& converter,
                                                                const platform::BgraView& source,
                                                                uint64_t frame_number);

// Converts one source frame into planes held elsewhere (an encoder's own
// input frame) of the output size.
platform::Result<void> convert_frame_into(VideoConverter& converter, const platform::BgraView& source,
                                                       const platform::Nv12Planes& target);

}  // namespace tarvo
