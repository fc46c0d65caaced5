// The H.264 encoders of this machine, driven as asynchronous transforms: the
// codec works on its own thread and asks for input and offers output through
// events that the caller polls without waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/video_frame.h"

namespace tarvo::platform {

struct H264StreamFormat {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;
    uint32_t bitrate = 0;  // bit/s
};

enum class CodecEvent { need_input, have_output, other };

// Codec settings that an encoder may refuse (the caller then lives with the
// encoder's own defaults).
enum class CodecProperty {
    rate_control_mode,  // 0: constant bit rate
    mean_bit_rate,      // bit/s
    gop_size,           // frames between keyframes
    b_picture_count,    // B-frames between references
};

struct CodecOutputInfo {
    bool provides_samples = false;  // the codec hands out its own buffers
    uint32_t buffer_size = 0;       // bytes a caller-supplied buffer needs at least
};

enum class CodecOutputKind { sample, stream_change, need_more_input };

struct CodecOutput {
    CodecOutputKind kind = CodecOutputKind::need_more_input;
    std::vector<uint8_t> provided;  // the bytes, when the codec provides its samples
    size_t length = 0;              // bytes written into the supplied buffer otherwise
    std::optional<int64_t> time;    // 100-ns units, as given with the input
    std::optional<bool> clean_point;
};

class H264Codec {
public:
    virtual ~H264Codec() = default;

    // Set-up, in the order the caller runs it.
    virtual Result<void> set_low_latency() = 0;
    virtual Result<void> set_output_type(const H264StreamFormat& format) = 0;  // High profile
    virtual Result<void> set_input_type(const H264StreamFormat& format) = 0;   // NV12
    virtual bool set_value(CodecProperty property, uint32_t value) = 0;
    virtual Result<void> begin_streaming() = 0;

    // Streaming.
    // The next pending event; nothing when none is waiting.
    virtual Result<std::optional<CodecEvent>> next_event() = 0;
    virtual Result<void> process_input(const Nv12Frame& frame, int64_t time, int64_t duration) = 0;
    // In-place input, for a codec with input frames of its own: the caller
    // draws the picture straight into a free frame of the codec, which
    // process_input_in_place() then encodes without a copy. No planes when the
    // codec has no such frames (the caller then uses process_input).
    virtual Result<std::optional<Nv12Planes>> input_frame() { return std::optional<Nv12Planes>(); }
    // Encodes the frame drawn since the last input_frame(); when none was
    // taken since the last submission, the picture submitted last, again.
    virtual Result<void> process_input_in_place(int64_t /*time*/, int64_t /*duration*/) {
        return PlatformError{22, "pas d'image d'entrée propre au codec"};
    }
    virtual CodecOutputInfo output_info() = 0;
    // `supplied` is the caller's buffer, empty when the codec provides samples.
    virtual Result<CodecOutput> process_output(std::span<uint8_t> supplied) = 0;
    // After a stream_change output: takes the codec's first available output type.
    virtual Result<void> renegotiate_output() = 0;
    // The sequence header of the current output type (Annex-B or avcC), when it has one.
    virtual std::optional<std::vector<uint8_t>> sequence_header() = 0;
    // End of stream and end of streaming; never fails.
    virtual void end_streaming() = 0;
};

class H264CodecCandidate {
public:
    virtual ~H264CodecCandidate() = default;
    virtual std::optional<std::string> friendly_name() const = 0;
    virtual std::optional<uint64_t> adapter_id() const = 0;
    virtual Result<std::unique_ptr<H264Codec>> activate() = 0;
};

// The H.264 encoders that open on this machine, in the system's order.
std::vector<std::unique_ptr<H264CodecCandidate>> enum_h264_encoders();

}  // namespace tarvo::platform
