// Decoding of an MP4 clip for checks: one track of the file, the first audio
// track as signed 16-bit PCM or the first video track as 32-bit pixels, read
// block by block as the decoder delivers them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/result.h"

namespace tarvo::platform {

struct FrameSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

class ClipDecoder {
public:
    virtual ~ClipDecoder() = default;

    // Decodes the first audio track to interleaved little-endian signed
    // 16-bit samples at the track's own rate and channels. An error when the
    // file has no audio track or it cannot be decoded so.
    virtual Result<void> decode_audio_pcm16() = 0;

    // Decodes the first video track to 4 bytes per pixel (blue, green, red,
    // unused), rows top to bottom without padding, at the track's frame size,
    // which is given back.
    virtual Result<FrameSize> decode_video_rgb32() = 0;

    // The next decoded block (an audio frame or a picture) of the chosen
    // track; nothing at the end of the track, or when no track
    // was chosen.
    virtual Result<std::optional<std::vector<uint8_t>>> read_block() = 0;
};

Result<std::unique_ptr<ClipDecoder>> open_clip_decoder(const std::filesystem::path& path);

}  // namespace tarvo::platform
