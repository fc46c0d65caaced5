// Clip decoding over libavformat and libavcodec; libswresample gives the
// sound as signed 16-bit samples and libswscale the pictures as BGRA.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <string>

#include "platform/clip_readback.h"
#include "platform/linux/av_error.h"
#include "platform/linux/av_input.h"

namespace tarvo::platform {

namespace {

class FfmpegClipDecoder final : public ClipDecoder {
public:
    ~FfmpegClipDecoder() override {
        sws_freeContext(sws_);
        swr_free(&swr_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&ctx_);
        avformat_close_input(&fmt_);
    }

    std::optional<MediaError> open(const std::filesystem::path& path) {
        if (auto e = open_av_input(path, fmt_)) return e;
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!packet_ || !frame_) return av_error(AVERROR(ENOMEM));
        for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
            const auto type = fmt_->streams[i]->codecpar->codec_type;
            if (type == AVMEDIA_TYPE_VIDEO && video_ < 0) video_ = static_cast<int>(i);
            if (type == AVMEDIA_TYPE_AUDIO && audio_ < 0) audio_ = static_cast<int>(i);
            fmt_->streams[i]->discard = AVDISCARD_ALL;
        }
        return std::nullopt;
    }

    std::optional<MediaError> decode_audio_pcm16() override {
        if (auto e = open_decoder(audio_)) return e;
        if (ctx_->ch_layout.nb_channels <= 0 || ctx_->sample_rate <= 0) return fail(AVERROR_INVALIDDATA);
        int r = swr_alloc_set_opts2(&swr_, &ctx_->ch_layout, AV_SAMPLE_FMT_S16, ctx_->sample_rate, &ctx_->ch_layout,
                                    ctx_->sample_fmt, ctx_->sample_rate, 0, nullptr);
        if (r >= 0) r = swr_init(swr_);
        if (r < 0) return fail(r);
        return std::nullopt;
    }

    std::optional<MediaError> decode_video_rgb32(uint32_t& width, uint32_t& height) override {
        if (auto e = open_decoder(video_)) return e;
        if (ctx_->width <= 0 || ctx_->height <= 0) return fail(AVERROR_INVALIDDATA);
        width_ = ctx_->width;
        height_ = ctx_->height;
        width = static_cast<uint32_t>(width_);
        height = static_cast<uint32_t>(height_);
        return std::nullopt;
    }

    std::optional<MediaError> read_block(std::optional<std::vector<uint8_t>>& block) override {
        block.reset();
        if (!ctx_) return std::nullopt;
        for (;;) {
            int r = avcodec_receive_frame(ctx_, frame_);
            if (r == 0) {
                auto e = convert(block);
                av_frame_unref(frame_);
                return e;
            }
            if (r == AVERROR_EOF) return std::nullopt;
            if (r != AVERROR(EAGAIN)) return av_error(r);
            if (auto e = feed()) return e;
        }
    }

private:
    // Opens the decoder of one track; the other tracks stay unread.
    std::optional<MediaError> open_decoder(int index) {
        if (ctx_) return av_error(AVERROR(EINVAL));  // one track per decoder
        if (index < 0) return av_error(AVERROR_STREAM_NOT_FOUND);
        AVStream* st = fmt_->streams[index];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) return av_error(AVERROR_DECODER_NOT_FOUND);
        ctx_ = avcodec_alloc_context3(codec);
        if (!ctx_) return av_error(AVERROR(ENOMEM));
        int r = avcodec_parameters_to_context(ctx_, st->codecpar);
        if (r >= 0) r = avcodec_open2(ctx_, codec, nullptr);
        if (r < 0) return fail(r);
        st->discard = AVDISCARD_DEFAULT;
        track_ = index;
        return std::nullopt;
    }

    // Gives up the decoder after a failed set-up, so that no block is read.
    MediaError fail(int code) {
        avcodec_free_context(&ctx_);
        swr_free(&swr_);
        if (track_ >= 0) fmt_->streams[track_]->discard = AVDISCARD_ALL;
        track_ = -1;
        return av_error(code);
    }

    // Hands the decoder its next packet, or the end of the input.
    std::optional<MediaError> feed() {
        for (;;) {
            int r = av_read_frame(fmt_, packet_);
            if (r == AVERROR_EOF) {
                r = avcodec_send_packet(ctx_, nullptr);
                if (r < 0 && r != AVERROR_EOF) return av_error(r);
                return std::nullopt;
            }
            if (r < 0) return av_error(r);
            if (packet_->stream_index != track_) {
                av_packet_unref(packet_);
                continue;
            }
            r = avcodec_send_packet(ctx_, packet_);
            av_packet_unref(packet_);
            if (r < 0) return av_error(r);
            return std::nullopt;
        }
    }

    std::optional<MediaError> convert(std::optional<std::vector<uint8_t>>& block) {
        if (ctx_->codec_type == AVMEDIA_TYPE_AUDIO) {
            const int channels = ctx_->ch_layout.nb_channels;
            const int room = swr_get_out_samples(swr_, frame_->nb_samples);
            if (room < 0) return av_error(room);
            std::vector<uint8_t> out(static_cast<size_t>(room) * static_cast<size_t>(channels) * 2);
            uint8_t* planes[1] = {out.data()};
            const int got = swr_convert(swr_, planes, room, const_cast<const uint8_t**>(frame_->extended_data),
                                        frame_->nb_samples);
            if (got < 0) return av_error(got);
            out.resize(static_cast<size_t>(got) * static_cast<size_t>(channels) * 2);
            block = std::move(out);
            return std::nullopt;
        }
        sws_ = sws_getCachedContext(sws_, frame_->width, frame_->height, static_cast<AVPixelFormat>(frame_->format),
                                    width_, height_, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_) return av_error(AVERROR(EINVAL));
        const int stride = width_ * 4;
        std::vector<uint8_t> out(static_cast<size_t>(stride) * static_cast<size_t>(height_));
        uint8_t* planes[1] = {out.data()};
        const int lines[1] = {stride};
        const int r = sws_scale(sws_, frame_->data, frame_->linesize, 0, frame_->height, planes, lines);
        if (r < 0) return av_error(r);
        block = std::move(out);
        return std::nullopt;
    }

    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* ctx_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwrContext* swr_ = nullptr;
    SwsContext* sws_ = nullptr;
    int video_ = -1;
    int audio_ = -1;
    int track_ = -1;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace

std::optional<MediaError> open_clip_decoder(const std::filesystem::path& path, std::unique_ptr<ClipDecoder>& decoder) {
    route_av_log();
    auto d = std::make_unique<FfmpegClipDecoder>();
    if (auto e = d->open(path)) return e;
    decoder = std::move(d);
    return std::nullopt;
}

}  // namespace tarvo::platform
