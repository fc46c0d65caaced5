// The colour conversion of a decoded picture as its stream signals it: the
// matrix (BT.709, BT.601, …) and the range (limited or full) of its YUV.
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace tarvo::platform {

// Whether the frame's YUV uses the full range: as the stream says, or by
// its pixel format (the "J" formats are full range by definition).
inline bool frame_full_range(const AVFrame& frame) {
    const auto fmt = static_cast<AVPixelFormat>(frame.format);
    return frame.color_range == AVCOL_RANGE_JPEG || fmt == AV_PIX_FMT_YUVJ420P || fmt == AV_PIX_FMT_YUVJ422P ||
           fmt == AV_PIX_FMT_YUVJ444P || fmt == AV_PIX_FMT_YUVJ440P || fmt == AV_PIX_FMT_YUVJ411P;
}

// Sets `sws`, made to convert from the frame's pixel format, to read the
// frame with its own matrix and range (BT.601 when the stream names none, as
// FFmpeg's own tools do), writing `out_matrix` at `out_full` range when the
// output is YUV (an RGB output is always full range). Returns sws_setColorspaceDetails's result.
inline int read_frame_colours(SwsContext* sws, const AVFrame& frame, int out_matrix = SWS_CS_DEFAULT,
                              bool out_full = true) {
    // The SWS_CS_* values are those of AVColorSpace; an unknown one gives the default.
    const int* in_table = sws_getCoefficients(frame.colorspace);
    const int* out_table = sws_getCoefficients(out_matrix);
    return sws_setColorspaceDetails(sws, in_table, frame_full_range(frame) ? 1 : 0, out_table, out_full ? 1 : 0, 0,
                                    1 << 16, 1 << 16);
}

}  // namespace tarvo::platform
