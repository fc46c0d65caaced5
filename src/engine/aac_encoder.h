// The AAC encoder of the live stream: 16-bit (or float) interleaved stereo
// PCM at 48,000 Hz in blocks of 1,024 frames, AAC-LC at 160 kbit/s out as raw
// frames (no ADTS headers). One encoder per stream connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "platform/aac_codec.h"

namespace tarvo {

inline constexpr uint32_t kAacRate = 48'000;
inline constexpr uint32_t kAacChannels = 2;
inline constexpr uint32_t kAacBitrate = 160'000;       // 20,000 bytes/s
inline constexpr uint32_t kAacBlockFrames = 1'024;
inline constexpr int64_t kAacBlockDuration = 213'333;  // 1,024 × 10,000,000 / 48,000
inline constexpr uint32_t kAacMinOutputBuffer = 8'192;

// The size of the output buffers a caller gives the encoder: the largest
// frame the codec can produce, and never less than 8,192 bytes.
uint32_t aac_output_buffer_size(uint32_t codec_max_frame_bytes);

class AacEncoder {
public:
    explicit AacEncoder(std::unique_ptr<platform::AacCodec> codec);

    uint32_t output_buffer_size() const { return output_buffer_size_; }
    // AudioSpecificConfig (AAC-LC, 48,000 Hz, 2 channels).
    std::vector<uint8_t> audio_specific_config() const { return codec_->audio_specific_config(); }

    // One block of interleaved stereo frames starting at `time` (100 ns).
    platform::Result<void> input(std::span<const int16_t> pcm, int64_t time);
    platform::Result<void> input(std::span<const float> pcm, int64_t time);
    // The next raw AAC frame; nothing when the encoder needs more input.
    platform::Result<std::optional<platform::AacCodecFrame>> output();
    // End of input: later output calls give the frames still held.
    platform::Result<void> finish() { return codec_->send_end(); }

private:
    std::unique_ptr<platform::AacCodec> codec_;
    uint32_t output_buffer_size_;
};

// The encoder for the stream's one sound format, ready for input; or the
// codec's error. Never logs.
platform::Result<AacEncoder> create_aac_encoder();

}  // namespace tarvo
