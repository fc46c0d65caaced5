#include "live/rtmp_payloads.h"

#include "live/amf0.h"

namespace tarvo {

std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> b) {
    std::vector<std::span<const uint8_t>> units;
    std::optional<size_t> start;
    auto close_unit = [&](size_t end) {
        if (!start) return;
        while (end > *start && b[end - 1] == 0) --end;
        if (end > *start) units.push_back(b.subspan(*start, end - *start));
    };
    size_t i = 0;
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            close_unit(i);
            start = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    close_unit(b.size());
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
    return amf_encode_values({AmfValue("@setDataFrame"), AmfValue("onMetaData"), AmfValue(std::move(props))});
}

std::vector<uint8_t> avc_sequence_header(std::span<const uint8_t> sps, std::span<const uint8_t> pps) {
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

std::vector<uint8_t> video_frame_payload(bool keyframe, std::span<const std::span<const uint8_t>> units) {
    size_t total = 5;
    for (auto u : units) total += 4 + u.size();
    std::vector<uint8_t> out;
    out.reserve(total);
    out.insert(out.end(), {static_cast<uint8_t>(keyframe ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00});
    for (auto u : units) {
        const uint32_t n = static_cast<uint32_t>(u.size());
        out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

std::optional<std::string> send_aac_sequence_header(RtmpWriter& writer, uint32_t stream_id) {
    static constexpr uint8_t kHeader[4] = {0xAF, 0x00, 0x11, 0x90};
    return rtmp_send_message(writer, stream_id, kChunkAudio, kMsgAudio, 0, kHeader);
}

std::optional<std::string> send_aac_frame(RtmpWriter& writer, uint32_t stream_id, uint32_t timestamp,
                                          std::span<const uint8_t> aac) {
    std::vector<uint8_t> payload;
    payload.reserve(aac.size() + 2);
    payload.push_back(0xAF);
    payload.push_back(0x01);
    payload.insert(payload.end(), aac.begin(), aac.end());
    return rtmp_send_message(writer, stream_id, kChunkAudio, kMsgAudio, timestamp, payload);
}

}  // namespace tarvo
