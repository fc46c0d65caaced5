// Decoding of an MP4 clip for checks: one track of the file, the first audio
// track as signed 16-bit PCM or the first video track as 32-bit pixels, read
// block by block as the decoder delivers them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media_error.h"

namespace tarvo::platform {

class ClipDecoder {
public:
    virtual ~ClipDecoder() = default;

    // Decodes the first audio track to interleaved little-endian signed
    // 16-bit samples at the track's own rate and channels. An error when the
    // file has no audio track or it cannot be decoded so.
    virtual std::optional<MediaError> decode_audio_pcm16() = 0;

    // Decodes the first video track to 4 bytes per pixel (blue, green, red,
    // unused), rows top to bottom without padding, at the track's frame size,
    // which is given back.
    virtual std::optional<MediaError> decode_video_rgb32(uint32_t& width, uint32_t& height) = 0;

    // The next decoded block (an audio frame or a picture) of the chosen
    // track; nothing in `block` at the end of the track, or when no track
    // was chosen.
    virtual std::optional<MediaError> read_block(std::optional<std::vector<uint8_t>>& block) = 0;
};

std::optional<MediaError> open_clip_decoder(const std::filesystem::path& path, std::unique_ptr<ClipDecoder>& decoder);

}  // namespace tarvo::platform
