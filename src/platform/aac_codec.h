// An AAC-LC encoder: blocks of interleaved float PCM in, raw AAC frames (no
// ADTS headers) out, each with its time. Input goes in with send, output is
// taken with receive until it reports that more input is needed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/result.h"

namespace tarvo::platform {

struct AacCodecSettings {
    uint32_t rate = 48'000;
    uint32_t channels = 2;
    uint32_t bitrate = 160'000;  // bit/s
};

struct AacCodecFrame {
    std::vector<uint8_t> data;  // one raw AAC frame
    int64_t time = 0;           // 100-ns units, on the clock of the input times
};

class AacCodec {
public:
    virtual ~AacCodec() = default;
    // Frames per input block (1,024 for AAC-LC).
    virtual uint32_t frame_size() const = 0;
    // The most bytes one output frame can take.
    virtual uint32_t max_frame_bytes() const = 0;
    // AudioSpecificConfig of the stream.
    virtual std::vector<uint8_t> audio_specific_config() const = 0;
    // One block of frame_size() frames (fewer only for the last block),
    // channels interleaved, starting at `time` (100-ns units).
    virtual Result<void> send(std::span<const float> interleaved, int64_t time) = 0;
    // No more input: the frames still held come out with receive.
    virtual Result<void> send_end() = 0;
    // The next frame, or nothing when the encoder needs more input (or has
    // given everything after send_end).
    virtual Result<std::optional<AacCodecFrame>> receive() = 0;
};

Result<std::unique_ptr<AacCodec>> open_aac_codec(const AacCodecSettings& settings);

}  // namespace tarvo::platform
