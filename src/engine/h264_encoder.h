// The H.264 encoder of one recording session: choosing it among the machine's
// encoders, feeding it frames against its input requests, collecting its
// access units and its sequence header, and shutting it down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/encoded_packet.h"
#include "platform/h264_codec.h"
#include "platform/result.h"
#include "platform/video_frame.h"

namespace tarvo {

using H264Candidates = std::vector<std::unique_ptr<platform::H264CodecCandidate>>;

struct H264Encoder {
    std::string name;
    std::optional<std::vector<uint8_t>> header;  // Annex-B SPS/PPS, once found
    std::unique_ptr<platform::H264Codec> transform;
    uint32_t input_credits = 0;  // input requests not yet answered
    std::vector<uint8_t> output_buffer;  // handed to a codec that wants the caller's buffer
    PacketStore packets;                 // the bytes of every packet it made
};

// The name an encoder is listed and logged under.
std::string encoder_friendly_name(const platform::H264CodecCandidate& candidate);

// The friendly names of the machine's encoders, in the system's order; empty
// when the built-in engine cannot run.
std::vector<std::string> probe_hw_encoders();

// Encoders on the capture adapter first, each group in its given order.
void order_candidates(H264Candidates& candidates, std::optional<uint64_t> device_adapter);

// Tries the candidates in turn and keeps the first that takes the session's
// settings; a refused one is logged "Encodeur refusé, {name} : {error}". The
// text is the start-up error when none is left: the last refusal, or
// "aucun encodeur vidéo matériel" without any candidate.
std::variant<H264Encoder, std::string> choose_h264_encoder(H264Candidates candidates, uint32_t width,
                                                           uint32_t height, uint32_t fps, uint32_t bitrate);

// Submits one frame when the encoder holds an input credit (and uses it);
// false when it holds none, and the frame is not submitted.
platform::Result<bool> submit_encoder_input(H264Encoder& encoder, const platform::Nv12Frame& frame,
                                                 int64_t time, int64_t duration);

// The in-place form, for an encoder with input frames of its own: the free
// frame to draw the next picture into; none when the encoder has no such
// frames (submit_encoder_input is then the way in).
platform::Result<std::optional<platform::Nv12Planes>> encoder_input_frame(H264Encoder& encoder);

// Submits the frame drawn since the last encoder_input_frame() (or, when none
// was, the previous picture again) when the encoder holds an input credit;
// false when it holds none, and nothing is submitted.
platform::Result<bool> submit_encoder_input_in_place(H264Encoder& encoder, int64_t time, int64_t duration);

// Takes every waiting event without waiting: input requests become credits,
// each output becomes a packet handed to on_packet. The sequence header is
// looked for while it is absent.
platform::Result<void> drain_encoder_events(H264Encoder& encoder,
                                                         const std::function<void(EncodedPacket)>& on_packet);

void drop_h264_encoder(H264Encoder& encoder);

}  // namespace tarvo
