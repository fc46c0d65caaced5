// AAC-LC through libavcodec's native "aac" encoder.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>

#include "platform/aac_codec.h"
#include "platform/linux/av_error.h"
#include "platform/linux/av_handles.h"

namespace tarvo::platform {

namespace {

// Caller times are in units of 1/10,000,000 s; at 48 kHz, a time of 10,000,000 becomes pts 48,000.
constexpr AVRational kTicks{1, 10'000'000};

// open must succeed before any other member is called, since each of them dereferences ctx_;
// open_aac_codec returns a codec only after open succeeds.
class FfmpegAacCodec final : public AacCodec {
public:
    Result<void> open(const AacCodecSettings& s) {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) return av_error(AVERROR_ENCODER_NOT_FOUND);
        ctx_.reset(avcodec_alloc_context3(codec));
        packet_.reset(av_packet_alloc());
        if (!ctx_ || !packet_) return av_error(AVERROR(ENOMEM));
        // Planar float is the format that send fills, with one plane per channel.
        ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx_->sample_rate = static_cast<int>(s.rate);
        av_channel_layout_default(&ctx_->ch_layout, static_cast<int>(s.channels));
        ctx_->bit_rate = s.bitrate;
        ctx_->profile = FF_PROFILE_AAC_LOW;
        // A time base of one sample makes pts count samples.
        ctx_->time_base = AVRational{1, static_cast<int>(s.rate)};
        ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // AudioSpecificConfig in extradata, raw frames out
        if (int r = avcodec_open2(ctx_.get(), codec, nullptr); r < 0) return av_error(r);
        return {};
    }

    uint32_t frame_size() const override { return static_cast<uint32_t>(ctx_->frame_size); }

    // A raw AAC frame holds at most 6,144 bits per channel.
    uint32_t max_frame_bytes() const override { return 768u * static_cast<uint32_t>(ctx_->ch_layout.nb_channels); }

    std::vector<uint8_t> audio_specific_config() const override {
        if (!ctx_->extradata || ctx_->extradata_size <= 0) return {};
        return {ctx_->extradata, ctx_->extradata + ctx_->extradata_size};
    }

    // Splits interleaved samples into planes. frames is size/channels, so a trailing partial
    // sample is dropped. For stereo, 2048 floats give 1024 frames: indices 0,2,4… go to plane 0
    // and 1,3,5… go to plane 1.
    Result<void> send(std::span<const float> interleaved, int64_t time) override {
        const int channels = ctx_->ch_layout.nb_channels;
        const int frames = static_cast<int>(interleaved.size() / static_cast<size_t>(channels));
        const AvFramePtr frame(av_frame_alloc());
        if (!frame) return av_error(AVERROR(ENOMEM));
        frame->nb_samples = frames;
        frame->format = ctx_->sample_fmt;
        frame->sample_rate = ctx_->sample_rate;
        int r = av_channel_layout_copy(&frame->ch_layout, &ctx_->ch_layout);
        // The buffer can only be allocated after the sample count, format and layout are set.
        if (r >= 0) r = av_frame_get_buffer(frame.get(), 0);
        if (r >= 0) {
            for (int c = 0; c < channels; ++c) {
                auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
                for (int i = 0; i < frames; ++i) plane[i] = interleaved[static_cast<size_t>(i * channels + c)];
            }
            frame->pts = av_rescale_q(time, kTicks, ctx_->time_base);
            r = avcodec_send_frame(ctx_.get(), frame.get());
        }
        if (r < 0) return av_error(r);
        return {};
    }

    Result<void> send_end() override {
        // A null frame starts draining; a repeated call answers AVERROR_EOF, which counts as
        // success.
        int r = avcodec_send_frame(ctx_.get(), nullptr);
        if (r < 0 && r != AVERROR_EOF) return av_error(r);
        return {};
    }

    Result<std::optional<AacCodecFrame>> receive() override {
        int r = avcodec_receive_packet(ctx_.get(), packet_.get());
        // An empty result means either that the encoder wants more input or that it is fully
        // drained; which one applies follows from whether send_end was called.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return std::optional<AacCodecFrame>();
        if (r < 0) return av_error(r);
        AacCodecFrame frame;
        frame.data.assign(packet_->data, packet_->data + packet_->size);
        frame.time = av_rescale_q(packet_->pts, ctx_->time_base, kTicks);
        // The packet is unreferenced so that packet_ can be reused by the next call.
        av_packet_unref(packet_.get());
        return std::optional<AacCodecFrame>(std::move(frame));
    }

private:
    AvCodecContextPtr ctx_;
    AvPacketPtr packet_;
};

}  // namespace

Result<std::unique_ptr<AacCodec>> open_aac_codec(const AacCodecSettings& settings) {
    route_av_log();
    // Zero channels or a zero rate are refused up front, because send divides by channels and the
    // time base divides by rate.
    if (settings.channels == 0 || settings.rate == 0) return av_error(AVERROR(EINVAL));
    auto c = std::make_unique<FfmpegAacCodec>();
    if (auto e = c->open(settings); !e.ok()) return e.error();
    return std::unique_ptr<AacCodec>(std::move(c));
}

}  // namespace tarvo::platform
