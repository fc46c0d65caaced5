// H.264 Annex-B splitting and the payloads of the published stream: the
// metadata, the FLV-style AVC and AAC messages and their sequence headers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "live/rtmp_wire.h"

namespace tarvo {

// The NAL units of Annex-B bytes, each a non-empty slice of the input.
std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> bytes);
// The same into `units` (emptied first).
void split_annexb(std::span<const uint8_t> bytes, std::vector<std::span<const uint8_t>>& units);

// "@setDataFrame", "onMetaData" and the stream's 11 properties.
std::vector<uint8_t> metadata_payload(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate);

// The AVC decoder configuration record message; the SPS has at least 4 bytes.
std::vector<uint8_t> avc_sequence_header(std::span<const uint8_t> sps, std::span<const uint8_t> pps);

// 0x17 or 0x27, 0x01, composition time 0, then each unit with a 4-byte length.
std::vector<uint8_t> video_frame_payload(bool keyframe, std::span<const std::span<const uint8_t>> units);

// The same payload as pieces that point into the units, for sending without
// a copy; the pieces stay valid while this and the units do.
class VideoFramePieces {
public:
    PayloadPieces build(bool keyframe, std::span<const std::span<const uint8_t>> units);

private:
    std::array<uint8_t, 5> head_{};
    std::vector<std::array<uint8_t, 4>> lengths_;
    std::vector<std::span<const uint8_t>> pieces_;
};

// The two bytes before each raw AAC frame: AAC, 44 kHz flag, 16-bit, stereo; raw data.
inline constexpr uint8_t kAacRawHeader[2] = {0xAF, 0x01};

std::optional<std::string> send_aac_sequence_header(RtmpWriter& writer, uint32_t stream_id);
std::optional<std::string> send_aac_frame(RtmpWriter& writer, uint32_t stream_id, uint32_t timestamp,
                                          std::span<const uint8_t> aac);

}  // namespace tarvo
