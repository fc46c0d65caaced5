// The format of one track of an MP4 file and one compressed sample of it, as
// the MP4 writer takes them and the MP4 reader gives them. Times are 100-ns
// units.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo::platform {

struct MediaTrack {
    enum class Kind { Video, Audio };
    Kind kind = Kind::Video;
    std::string codec;  // the codec's short name: "h264", "aac", …
    // Video.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fps = 0;  // frames per second; 0 when unknown
    // Audio.
    uint32_t sample_rate = 0;
    uint32_t channels = 0;
    uint32_t bitrate = 0;  // bit/s; 0 when unknown
    // The codec's configuration: for H.264 the SPS/PPS in Annex-B form (the
    // samples are then Annex-B too) or an avcC record (samples with 4-byte
    // lengths); for AAC the AudioSpecificConfig.
    std::vector<uint8_t> config;
};

struct MediaSample {
    std::span<const uint8_t> bytes;
    int64_t time = 0;                    // presentation time
    std::optional<int64_t> decode_time;  // when it differs or is known; else the presentation time
    int64_t duration = 0;
    bool keyframe = false;
};

// A sample read from a file, holding its own bytes.
struct OwnedSample {
    std::vector<uint8_t> bytes;
    int64_t time = 0;
    std::optional<int64_t> decode_time;
    int64_t duration = 0;
    bool keyframe = false;

    MediaSample view() const { return {bytes, time, decode_time, duration, keyframe}; }
};

}  // namespace tarvo::platform
