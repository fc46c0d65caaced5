/*
 * Wraps a platform AAC codec for the stream's one format: create_aac_encoder opens it with the
 * fixed rate, channel and bitrate settings and rejects a null codec. The encoder then passes input
 * blocks to the codec, converting 16-bit samples to floats first, and passes its output frames
 * back unchanged.
 */
#include "engine/aac_encoder.h"

#include <algorithm>

namespace tarvo {

uint32_t aac_output_buffer_size(uint32_t codec_max_frame_bytes) {
    return std::max(codec_max_frame_bytes, kAacMinOutputBuffer);
}

// codec_ is declared first, so it is set before the buffer size reads it; the codec must not be
// null.
AacEncoder::AacEncoder(std::unique_ptr<platform::AacCodec> codec)
    : codec_(std::move(codec)), output_buffer_size_(aac_output_buffer_size(codec_->max_frame_bytes())) {}

platform::Result<void> AacEncoder::input(std::span<const int16_t> pcm, int64_t time) {
    std::vector<float> samples(pcm.size());
    // Dividing by 32768 maps -32768 to -1.0 and 32767 to about 0.99997.
    std::transform(pcm.begin(), pcm.end(), samples.begin(), [](int16_t v) { return static_cast<float>(v) / 32768.0f; });
    return codec_->send(samples, time);
}

platform::Result<void> AacEncoder::input(std::span<const float> pcm, int64_t time) {
    return codec_->send(pcm, time);
}

platform::Result<std::optional<platform::AacCodecFrame>> AacEncoder::output() { return codec_->receive(); }

platform::Result<AacEncoder> create_aac_encoder() {
    auto codec = platform::open_aac_codec(platform::AacCodecSettings{kAacRate, kAacChannels, kAacBitrate});
    if (!codec) return codec.error();
    // A success holding a null codec becomes a default PlatformError.
    if (!*codec) return platform::PlatformError{};
    return AacEncoder(std::move(*codec));
}

}  // namespace tarvo
