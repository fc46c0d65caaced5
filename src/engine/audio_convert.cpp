/*
 * Decodes one device packet into stereo float frames. convert_packet_into first sizes the output
 * to the frame count as silence, then reads each needed channel through a bounds-checked lambda
 * that calls read_sample. read_sample decodes one little-endian sample of the layout's width to a
 * float in about [-1, 1]. It folds mono to both sides and mixes a third channel into both.
 * convert_packet is the same conversion into a fresh vector.
 */
#include "engine/audio_convert.h"

#include <cstring>

namespace tarvo {

namespace {

float read_sample(const uint8_t* p, const PacketLayout& layout) {
    if (layout.is_float) {
        // A float layout is read only at 4 bytes per sample; any other width reads as 0.
        if (layout.bytes_per_sample != 4) return 0.0f;
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    switch (layout.bytes_per_sample) {
        case 2: {
            // The two bytes form a little-endian word that is then taken as signed: bytes 0x00
            // 0x80 give 0x8000, that is -32768, which scales to -1.0.
            auto v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
            return static_cast<float>(v * (1.0 / 32768.0));
        }
        case 3: {
            uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
            // Shifting left puts bit 23 in the sign bit and the arithmetic shift right copies it
            // back down: 0xFFFFFF gives -1.
            auto v = static_cast<int32_t>(u << 8) >> 8;  // sign-extend 24 bits
            return static_cast<float>(v * (1.0 / 8388608.0));
        }
        case 4: {
            uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
                         (static_cast<uint32_t>(p[3]) << 24);
            // Scaled by 2^31, so the most negative value gives exactly -1.0.
            return static_cast<float>(static_cast<int32_t>(u) * (1.0 / 2147483648.0));
        }
        default:
            return 0.0f;
    }
}

}  // namespace

std::vector<StereoFrame> convert_packet(const uint8_t* data, uint32_t frames, const PacketLayout& layout, bool silent) {
    std::vector<StereoFrame> out;
    convert_packet_into(data, frames, layout, silent, out);
    return out;
}

void convert_packet_into(const uint8_t* data, uint32_t frames, const PacketLayout& layout, bool silent,
                         std::vector<StereoFrame>& out) {
    // Sized before any check, so a silent, missing or channel-less packet still gives `frames`
    // frames of silence.
    out.assign(frames, StereoFrame{});
    if (data == nullptr || silent || layout.channels == 0) return;
    const size_t total = static_cast<size_t>(frames) * layout.stride;
    const size_t width = layout.bytes_per_sample;
    auto sample = [&](size_t frame_offset, uint32_t channel) -> float {
        const size_t at = frame_offset + channel * width;
        // A stride smaller than channels × width makes the samples past the packet's end read as
        // 0, and a zero width gives silence.
        if (width == 0 || at + width > total) return 0.0f;
        return read_sample(data + at, layout);
    };
    for (uint32_t k = 0; k < frames; ++k) {
        const size_t offset = static_cast<size_t>(k) * layout.stride;
        if (layout.channels == 1) {
            const float v = sample(offset, 0);
            out[k] = {v, v};
            continue;
        }
        float left = sample(offset, 0);
        float right = sample(offset, 1);
        if (layout.channels >= 3) {
            const float c = sample(offset, 2);
            // The sum can pass ±1; write_audio_frames clamps each channel when storing it.
            left += 0.707f * c;
            right += 0.707f * c;
        }
        out[k] = {left, right};
    }
}

}  // namespace tarvo
