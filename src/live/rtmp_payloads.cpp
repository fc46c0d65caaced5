/*
 * Builds the RTMP payloads for H.264 and AAC. split_annexb cuts an Annex B stream into NAL units.
 * metadata_payload and avc_sequence_header produce the headers sent before media. VideoFramePieces
 * turns the units of one frame into length-prefixed pieces without copying them. The AAC helpers
 * send the sequence header and each raw frame with kAacRawHeader in front.
 */
#include "live/rtmp_payloads.h"

#include <cstring>

#include "live/amf0.h"

namespace tarvo {

// Units are spans into b, so they stay valid only as long as b does. Bytes before the first start
// code are ignored.
void split_annexb(std::span<const uint8_t> b, std::vector<std::span<const uint8_t>>& units) {
    units.clear();
    std::optional<size_t> start;
    auto close_unit = [&](size_t end) {
        if (!start) return;
        while (end > *start && b[end - 1] == 0) --end;
        if (end > *start) units.push_back(b.subspan(*start, end - *start));
    };
    // Each 0x01 byte at i + 2 or later is looked up with memchr; it ends a
    // start code when the two bytes before it are zero.
    size_t i = 0;
    while (i + 3 <= b.size()) {
        // Searching from i + 2 guarantees at ≥ 2, so both bytes before it can be read.
        const void* one = std::memchr(b.data() + i + 2, 1, b.size() - i - 2);
        if (!one) break;
        const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(one) - b.data());
        if (b[at - 1] == 0 && b[at - 2] == 0) {
            close_unit(at - 2);
            start = at + 1;
            i = at + 1;
        } else {
            // Not a start code: the next search begins at at + 1, since it starts at i + 2.
            i = at - 1;
        }
    }
    close_unit(b.size());
}

std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> b) {
    std::vector<std::span<const uint8_t>> units;
    split_annexb(b, units);
    return units;
}

std::vector<uint8_t> metadata_payload(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate) {
    AmfEcmaArray props{{
        {"width", AmfValue(static_cast<double>(width))},
        {"height", AmfValue(static_cast<double>(height))},
        {"framerate", AmfValue(static_cast<double>(fps))},
        {"videocodecid", AmfValue(7.0)},
        {"videodatarate", AmfValue(static_cast<double>(bitrate / 1000))},
        {"audiocodecid", AmfValue(10.0)},
        {"audiodatarate", AmfValue(160.0)},
        {"audiosamplerate", AmfValue(48000.0)},
        {"audiosamplesize", AmfValue(16.0)},
        {"stereo", AmfValue(true)},
        {"encoder", AmfValue("Tarvo Studio " TARVO_VERSION)},
    }};
    // videodatarate is in kbit/s by integer division, so 6'000'000 gives 6000.
    return amf_encode_values({AmfValue("@setDataFrame"), AmfValue("onMetaData"), AmfValue(std::move(props))});
}

std::vector<uint8_t> avc_sequence_header(std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
    // Copies SPS bytes 1 to 3, so the caller must pass at least four bytes. Each set is then
    // written with a two-byte length, high byte first.
    std::vector<uint8_t> out = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    out.push_back(static_cast<uint8_t>(sps.size() >> 8));
    out.push_back(static_cast<uint8_t>(sps.size()));
    out.insert(out.end(), sps.begin(), sps.end());
    out.push_back(0x01);
    out.push_back(static_cast<uint8_t>(pps.size() >> 8));
    out.push_back(static_cast<uint8_t>(pps.size()));
    out.insert(out.end(), pps.begin(), pps.end());
    return out;
}

PayloadPieces VideoFramePieces::build(bool keyframe, std::span<const std::span<const uint8_t>> units) {
    head_ = {static_cast<uint8_t>(keyframe ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00};
    // Resized before any span is taken, so no later growth can move the length buffers the pieces
    // point at.
    lengths_.resize(units.size());
    pieces_.clear();
    pieces_.push_back(head_);
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t n = static_cast<uint32_t>(units[i].size());
        // Four-byte big-endian length, so a 300-byte unit is prefixed with 00 00 01 2C.
        lengths_[i] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)};
        pieces_.push_back(lengths_[i]);
        pieces_.push_back(units[i]);
    }
    // The spans point into this object and into units, so they remain valid only until the next
    // build or until those units go.
    return pieces_;
}

// The same payload flattened into one owned buffer, for callers that do not keep a
// VideoFramePieces.
std::vector<uint8_t> video_frame_payload(bool keyframe, std::span<const std::span<const uint8_t>> units) {
    VideoFramePieces pieces;
    std::vector<uint8_t> out;
    for (auto piece : pieces.build(keyframe, units)) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

std::optional<std::string> send_aac_sequence_header(RtmpWriter& writer, uint32_t stream_id) {
    static constexpr uint8_t kHeader[4] = {0xAF, 0x00, 0x11, 0x90};
    return rtmp_send_message(writer, stream_id, kChunkAudio, kMsgAudio, 0, kHeader);
}

std::optional<std::string> send_aac_frame(RtmpWriter& writer, uint32_t stream_id, uint32_t timestamp,
                                          std::span<const uint8_t> aac) {
    const std::span<const uint8_t> pieces[2] = {kAacRawHeader, aac};
    return rtmp_send_message(writer, stream_id, kChunkAudio, kMsgAudio, timestamp, PayloadPieces(pieces));
}

}  // namespace tarvo
