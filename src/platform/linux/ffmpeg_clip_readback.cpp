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
#include "platform/linux/av_colour.h"
#include "platform/linux/av_error.h"
#include "platform/linux/av_handles.h"
#include "platform/linux/av_input.h"

namespace tarvo::platform {

namespace {

// Decodes one track of a clip per instance. open() picks the streams and mutes them all, then one
// of decode_audio_pcm16 or decode_video_rgb32 opens that track's decoder, and read_block pulls
// converted blocks until the end. ctx_ being set marks a track as chosen, so a second decode_*
// call fails with EINVAL unless fail() cleared it.
class FfmpegClipDecoder final : public ClipDecoder {
public:
    // Keeps the first video and the first audio stream in index order. Every stream, the chosen
    // ones included, is set to AVDISCARD_ALL, so the demuxer drops all packets until open_decoder
    // enables one track.
    Result<void> open(const std::filesystem::path& path) {
        auto fmt = open_av_input(path);
        if (!fmt) return fmt.error();
        fmt_ = std::move(*fmt);
        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        // Both are needed later by read_block and feed, so either one missing fails the open.
        if (!packet_ || !frame_) return av_error(AVERROR(ENOMEM));
        for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
            const auto type = fmt_->streams[i]->codecpar->codec_type;
            // The `< 0` tests keep the first stream of each kind: streams video, audio, video give
            // video_ 0 and audio_ 1.
            if (type == AVMEDIA_TYPE_VIDEO && video_ < 0) video_ = static_cast<int>(i);
            if (type == AVMEDIA_TYPE_AUDIO && audio_ < 0) audio_ = static_cast<int>(i);
            fmt_->streams[i]->discard = AVDISCARD_ALL;
        }
        return {};
    }

    // The output keeps the source layout and rate and only changes the sample format to packed
    // signed 16-bit, so swr does no remixing or resampling.
    Result<void> decode_audio_pcm16() override {
        if (auto e = open_decoder(audio_); !e.ok()) return e.error();
        // fail() drops the decoder again, so after this error read_block returns no blocks.
        if (ctx_->ch_layout.nb_channels <= 0 || ctx_->sample_rate <= 0) return fail(AVERROR_INVALIDDATA);
        int r = swr_alloc_set_opts2(av_out(swr_), &ctx_->ch_layout, AV_SAMPLE_FMT_S16, ctx_->sample_rate,
                                    &ctx_->ch_layout, ctx_->sample_fmt, ctx_->sample_rate, 0, nullptr);
        // swr_init runs only if the allocation succeeded; an error from either step goes through
        // fail().
        if (r >= 0) r = swr_init(swr_.get());
        if (r < 0) return fail(r);
        return {};
    }

    // Records the decoder's size as the fixed BGRA output size; convert scales every later frame
    // to it, whatever size that frame has.
    Result<FrameSize> decode_video_rgb32() override {
        if (auto e = open_decoder(video_); !e.ok()) return e.error();
        if (ctx_->width <= 0 || ctx_->height <= 0) return fail(AVERROR_INVALIDDATA);
        width_ = ctx_->width;
        height_ = ctx_->height;
        return FrameSize{static_cast<uint32_t>(width_), static_cast<uint32_t>(height_)};
    }

    // Returns an empty optional at the end of the track, or when no decoder is open. The loop
    // drains decoded frames first and feeds one packet only when the decoder answers EAGAIN. Each
    // frame is unref'd before returning, so frame_ is empty for the next call.
    Result<std::optional<std::vector<uint8_t>>> read_block() override {
        using Block = std::optional<std::vector<uint8_t>>;
        if (!ctx_) return Block();
        for (;;) {
            int r = avcodec_receive_frame(ctx_.get(), frame_.get());
            if (r == 0) {
                auto block = convert();
                av_frame_unref(frame_.get());
                if (!block) return block.error();
                return Block(std::move(*block));
            }
            // EOF comes only after feed has sent the null packet and every buffered frame has been
            // received.
            if (r == AVERROR_EOF) return Block();
            if (r != AVERROR(EAGAIN)) return av_error(r);
            if (auto e = feed(); !e.ok()) return e.error();
        }
    }

private:
    // Opens the decoder of one track; the other tracks stay unread.
    Result<void> open_decoder(int index) {
        if (ctx_) return av_error(AVERROR(EINVAL));  // one track per decoder
        // The index is -1 when open() found no stream of that kind.
        if (index < 0) return av_error(AVERROR_STREAM_NOT_FOUND);
        AVStream* st = fmt_->streams[index];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) return av_error(AVERROR_DECODER_NOT_FOUND);
        ctx_.reset(avcodec_alloc_context3(codec));
        if (!ctx_) return av_error(AVERROR(ENOMEM));
        int r = avcodec_parameters_to_context(ctx_.get(), st->codecpar);
        if (r >= 0) r = avcodec_open2(ctx_.get(), codec, nullptr);
        if (r < 0) return fail(r);
        // Only now does the demuxer pass this track's packets on; the other streams stay at
        // AVDISCARD_ALL.
        st->discard = AVDISCARD_DEFAULT;
        track_ = index;
        return {};
    }

    // Gives up the decoder after a failed set-up, so that no block is read.
    PlatformError fail(int code) {
        // This puts back the state from before open_decoder, so a later decode_* call may try
        // again.
        ctx_.reset();
        swr_.reset();
        if (track_ >= 0) fmt_->streams[track_]->discard = AVDISCARD_ALL;
        track_ = -1;
        return av_error(code);
    }

    // Hands the decoder its next packet, or the end of the input.
    Result<void> feed() {
        // Reads until one packet of track_ has been sent, dropping packets of other streams. At
        // end of input a null packet starts the decoder's draining; AVERROR_EOF from that send is
        // not treated as an error.
        for (;;) {
            int r = av_read_frame(fmt_.get(), packet_.get());
            if (r == AVERROR_EOF) {
                r = avcodec_send_packet(ctx_.get(), nullptr);
                if (r < 0 && r != AVERROR_EOF) return av_error(r);
                return {};
            }
            if (r < 0) return av_error(r);
            if (packet_->stream_index != track_) {
                av_packet_unref(packet_.get());
                continue;
            }
            r = avcodec_send_packet(ctx_.get(), packet_.get());
            // The packet is unref'd whether or not the send succeeded, so packet_ is empty at
            // every return.
            av_packet_unref(packet_.get());
            if (r < 0) return av_error(r);
            return {};
        }
    }

    // Chosen by the decoder's media type: audio becomes packed S16 bytes, and video one BGRA
    // picture of width_ by height_.
    Result<std::vector<uint8_t>> convert() {
        if (ctx_->codec_type == AVMEDIA_TYPE_AUDIO) {
            const int channels = ctx_->ch_layout.nb_channels;
            // An upper bound on the samples that can come out, delayed ones included: a room of
            // 1024 on stereo gives a 1024 × 2 × 2 = 4096-byte buffer.
            const int room = swr_get_out_samples(swr_.get(), frame_->nb_samples);
            if (room < 0) return av_error(room);
            std::vector<uint8_t> out(static_cast<size_t>(room) * static_cast<size_t>(channels) * 2);
            // Packed S16 has a single plane holding all channels interleaved.
            uint8_t* planes[1] = {out.data()};
            const int got = swr_convert(swr_.get(), planes, room, const_cast<const uint8_t**>(frame_->extended_data),
                                        frame_->nb_samples);
            if (got < 0) return av_error(got);
            // Trims the buffer to the samples actually produced.
            out.resize(static_cast<size_t>(got) * static_cast<size_t>(channels) * 2);
            return out;
        }
        // sws_getCachedContext reuses the context when the parameters match and otherwise frees it
        // and makes another, so the handle is released into the call and reset with the result.
        sws_.reset(sws_getCachedContext(sws_.release(), frame_->width, frame_->height,
                                        static_cast<AVPixelFormat>(frame_->format), width_, height_, AV_PIX_FMT_BGRA,
                                        SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!sws_) return av_error(AVERROR(EINVAL));
        // The picture's own matrix and range, which may change from frame to frame.
        read_frame_colours(sws_.get(), *frame_);
        // Rows are packed with no padding, 4 bytes per pixel: 640 × 480 gives a stride of 2560 and
        // a 1,228,800-byte block.
        const int stride = width_ * 4;
        std::vector<uint8_t> out(static_cast<size_t>(stride) * static_cast<size_t>(height_));
        uint8_t* planes[1] = {out.data()};
        const int lines[1] = {stride};
        const int r = sws_scale(sws_.get(), frame_->data, frame_->linesize, 0, frame_->height, planes, lines);
        if (r < 0) return av_error(r);
        return out;
    }

    AvInputPtr fmt_;
    AvCodecContextPtr ctx_;
    AvPacketPtr packet_;
    AvFramePtr frame_;
    SwrContextPtr swr_;
    SwsContextPtr sws_;
    int video_ = -1;
    int audio_ = -1;
    // The stream whose packets feed passes to the decoder, or -1 while no decoder is open.
    int track_ = -1;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace

// Routes libav logging before any libav call; on a failed open the partly opened decoder is
// destroyed and only the error is returned.
Result<std::unique_ptr<ClipDecoder>> open_clip_decoder(const std::filesystem::path& path) {
    route_av_log();
    auto d = std::make_unique<FfmpegClipDecoder>();
    if (auto e = d->open(path); !e.ok()) return e.error();
    return std::unique_ptr<ClipDecoder>(std::move(d));
}

}  // namespace tarvo::platform
