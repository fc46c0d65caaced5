/*
 * Selects and drives a hardware H.264 encoder through the platform codec interface. The caller
 * orders the candidates with order_candidates, then choose_h264_encoder activates and configures
 * each until one accepts. While recording, drain_encoder_events turns input requests into credits
 * and turns each output into a packet through take_output. Each frame spends one credit through
 * one of the two submit calls, and neither submits without one. drop_h264_encoder ends streaming
 * and resets the per-session state.
 */
#include "engine/h264_encoder.h"

#include <algorithm>

#include "core/log.h"
#include "engine/parameter_sets.h"

namespace tarvo {

namespace {

constexpr size_t kMinOutputBuffer = 1'048'576;

platform::Result<void> configure(platform::H264Codec& codec, const platform::H264StreamFormat& format,
                                              uint32_t fps, uint32_t bitrate) {
    // Its failure is ignored. The output type is set before the input type, and a refusal of
    // either rejects the candidate.
    static_cast<void>(codec.set_low_latency());  // best effort
    if (auto e = codec.set_output_type(format); !e.ok()) return e.error();
    if (auto e = codec.set_input_type(format); !e.ok()) return e.error();
    // Best effort: an encoder that refuses keeps its own defaults.
    codec.set_value(platform::CodecProperty::rate_control_mode, 0);
    codec.set_value(platform::CodecProperty::mean_bit_rate, bitrate);
    // The GOP length equals the frame rate, one second's worth of frames: 60 fps gives a GOP of 60
    // frames.
    codec.set_value(platform::CodecProperty::gop_size, fps);
    // Zero B-pictures keeps decode order equal to display order when the encoder accepts the
    // setting.
    codec.set_value(platform::CodecProperty::b_picture_count, 0);
    return codec.begin_streaming();
}

platform::Result<void> take_output(H264Encoder& encoder,
                                                const std::function<void(EncodedPacket)>& on_packet) {
    platform::H264Codec& codec = *encoder.transform;
    platform::CodecOutputInfo info = codec.output_info();
    std::span<uint8_t> supplied;
    // A codec that does not provide its own samples writes into the encoder's reusable buffer,
    // which is at least 1 MiB: a reported size of 200000 bytes still gets 1048576.
    if (!info.provides_samples) {
        encoder.output_buffer.resize(std::max<size_t>(info.buffer_size, kMinOutputBuffer));
        supplied = encoder.output_buffer;
    }
    auto output = codec.process_output(supplied);
    if (!output) return output.error();
    switch (output->kind) {
        // A format change produces no packet on this call; only the output type is renegotiated.
        case platform::CodecOutputKind::stream_change: return codec.renegotiate_output();
        case platform::CodecOutputKind::need_more_input: return {};
        case platform::CodecOutputKind::sample: break;
    }
    std::span<const uint8_t> bytes = info.provides_samples
                                         ? std::span<const uint8_t>(output->provided)
                                         : std::span<const uint8_t>(supplied.data(), std::min(output->length, supplied.size()));
    EncodedPacket packet;
    packet.data = encoder.packets.store(bytes);
    // A missing time reads as 0 and a missing clean-point flag as a non-keyframe.
    packet.time = output->time.value_or(0);
    packet.keyframe = output->clean_point.value_or(false);
    // The header is looked for only until found: first the codec's own sequence header converted
    // to Annex-B, and failing that the SPS/PPS inside a keyframe's bytes.
    if (!encoder.header) {
        if (auto blob = codec.sequence_header()) encoder.header = annexb_sequence_header(*blob);
        if (!encoder.header && packet.keyframe) encoder.header = find_parameter_sets(*packet.data);
    }
    on_packet(std::move(packet));
    return {};
}

}  // namespace

std::string encoder_friendly_name(const platform::H264CodecCandidate& candidate) {
    return candidate.friendly_name().value_or("encodeur matériel");
}

std::vector<std::string> probe_hw_encoders() {
    std::vector<std::string> names;
    for (const auto& candidate : platform::enum_h264_encoders()) names.push_back(encoder_friendly_name(*candidate));
    return names;
}

void order_candidates(H264Candidates& candidates, std::optional<uint64_t> device_adapter) {
    // A candidate without an adapter id, or a device without one, counts as elsewhere.
    auto elsewhere = [&](const std::unique_ptr<platform::H264CodecCandidate>& c) {
        auto adapter = c->adapter_id();
        return !(adapter && device_adapter && *adapter == *device_adapter);
    };
    // The stable sort keeps each group's order: with the device on adapter 1, [A on 2, B on 1, C
    // unknown] becomes [B, A, C].
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const auto& a, const auto& b) { return !elsewhere(a) && elsewhere(b); });
}

std::variant<H264Encoder, std::string> choose_h264_encoder(H264Candidates candidates, uint32_t width,
                                                           uint32_t height, uint32_t fps, uint32_t bitrate) {
    if (candidates.empty()) return std::string("aucun encodeur vidéo matériel");
    const platform::H264StreamFormat format{width, height, fps, bitrate};
    std::string last_failure;
    for (auto& candidate : candidates) {
        // The name is taken before activation, so a failed activation can still be logged under
        // it.
        std::string name = encoder_friendly_name(*candidate);
        auto codec = candidate->activate();
        platform::Result<void> error;
        if (!codec) error = codec.error();
        else error = configure(*codec.value(), format, fps, bitrate);
        if (!error.ok()) {
            // Each refusal overwrites the previous one, so when all fail only the last is
            // returned.
            last_failure = name + " : " + error.error().text();
            write_log("Encodeur refusé, " + last_failure);
            continue;
        }
        H264Encoder encoder;
        encoder.name = std::move(name);
        encoder.transform = std::move(codec.value());
        return encoder;
    }
    return last_failure;
}

platform::Result<bool> submit_encoder_input(H264Encoder& encoder, const platform::Nv12Frame& frame,
                                                 int64_t time, int64_t duration) {
    // With no credit the codec is not called. A credit is spent only when process_input succeeds.
    if (encoder.input_credits == 0) return false;
    if (auto error = encoder.transform->process_input(frame, time, duration); !error.ok()) return error.error();
    --encoder.input_credits;
    return true;
}

platform::Result<std::optional<platform::Nv12Planes>> encoder_input_frame(H264Encoder& encoder) {
    return encoder.transform->input_frame();
}

platform::Result<bool> submit_encoder_input_in_place(H264Encoder& encoder, int64_t time, int64_t duration) {
    if (encoder.input_credits == 0) return false;
    if (auto error = encoder.transform->process_input_in_place(time, duration); !error.ok()) return error.error();
    --encoder.input_credits;
    return true;
}

platform::Result<void> drain_encoder_events(H264Encoder& encoder,
                                                         const std::function<void(EncodedPacket)>& on_packet) {
    for (;;) {
        auto event = encoder.transform->next_event();
        if (!event) return event.error();
        // An empty event means none is waiting and ends the drain. An error returns at once,
        // leaving later events for the next drain.
        if (!event.value()) return {};
        switch (*event.value()) {
            // Each input request adds one credit, which one successful submit uses up.
            case platform::CodecEvent::need_input: ++encoder.input_credits; break;
            case platform::CodecEvent::have_output:
                if (auto error = take_output(encoder, on_packet); !error.ok()) return error.error();
                break;
            case platform::CodecEvent::other: break;
        }
    }
}

void drop_h264_encoder(H264Encoder& encoder) {
    if (encoder.transform) {
        // Streaming ends before the codec is destroyed. Header and credits are reset for a new
        // session, while name, output_buffer and packets keep their contents.
        encoder.transform->end_streaming();
        encoder.transform.reset();
    }
    encoder.header.reset();
    encoder.input_credits = 0;
}

}  // namespace tarvo
