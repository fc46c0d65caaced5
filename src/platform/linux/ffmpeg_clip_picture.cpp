// A clip's card picture: libavformat seeks near the asked time, libavcodec
// decodes up to it, libswscale scales the picture down and the JPEG encoder
// of libavcodec compresses it.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

#include "platform/clip_picture.h"
#include "platform/linux/av_error.h"
#include "platform/linux/av_input.h"

namespace tarvo::platform {

namespace {

// Every FFmpeg object of one picture, freed on any way out.
struct PictureJob {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* dec = nullptr;
    AVCodecContext* enc = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* kept = nullptr;
    AVFrame* small = nullptr;
    SwsContext* sws = nullptr;

    ~PictureJob() {
        sws_freeContext(sws);
        av_frame_free(&small);
        av_frame_free(&kept);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&enc);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
    }
};

// The size that fits `max_w` × `max_h` with the picture's proportions, even
// in both directions (the JPEG's colour planes are halved), at least 2 × 2.
void fit(int w, int h, int max_w, int max_h, int& out_w, int& out_h) {
    double scale = std::min({1.0, static_cast<double>(max_w) / w, static_cast<double>(max_h) / h});
    out_w = std::max(2, static_cast<int>(std::lround(w * scale)) & ~1);
    out_h = std::max(2, static_cast<int>(std::lround(h * scale)) & ~1);
}

}  // namespace

Result<std::vector<uint8_t>> clip_picture_jpeg(const std::filesystem::path& path, double at_seconds,
                                              uint32_t max_width, uint32_t max_height) {
    route_av_log();
    if (max_width < 2 || max_height < 2 || max_width > 4096 || max_height > 4096) return av_error(AVERROR(EINVAL));
    PictureJob job;
    if (auto e = open_av_input(path, job.fmt); !e.ok()) return e.error();
    const int track = av_find_best_stream(job.fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (track < 0) return av_error(track);
    for (unsigned i = 0; i < job.fmt->nb_streams; ++i)
        if (static_cast<int>(i) != track) job.fmt->streams[i]->discard = AVDISCARD_ALL;
    AVStream* st = job.fmt->streams[track];
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (!decoder) return av_error(AVERROR_DECODER_NOT_FOUND);
    job.dec = avcodec_alloc_context3(decoder);
    job.packet = av_packet_alloc();
    job.frame = av_frame_alloc();
    job.kept = av_frame_alloc();
    if (!job.dec || !job.packet || !job.frame || !job.kept) return av_error(AVERROR(ENOMEM));
    int r = avcodec_parameters_to_context(job.dec, st->codecpar);
    if (r >= 0) r = avcodec_open2(job.dec, decoder, nullptr);
    if (r < 0) return av_error(r);

    // From the key picture at or before the asked time, decode up to it.
    const double at = std::isfinite(at_seconds) ? std::max(0.0, at_seconds) : 0.0;
    const int64_t target = av_rescale_q(static_cast<int64_t>(at * AV_TIME_BASE), AV_TIME_BASE_Q, st->time_base) +
                           (st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time);
    if (at > 0 && av_seek_frame(job.fmt, track, target, AVSEEK_FLAG_BACKWARD) >= 0) avcodec_flush_buffers(job.dec);
    bool have = false;
    bool draining = false;
    for (bool done = false; !done;) {
        r = avcodec_receive_frame(job.dec, job.frame);
        if (r == 0) {
            av_frame_unref(job.kept);
            av_frame_move_ref(job.kept, job.frame);
            have = true;
            const int64_t pts = job.kept->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE || pts >= target) done = true;
            continue;
        }
        if (r == AVERROR_EOF) break;
        if (r != AVERROR(EAGAIN)) return av_error(r);
        if (draining) break;
        r = av_read_frame(job.fmt, job.packet);
        if (r == AVERROR_EOF) {
            draining = true;
            r = avcodec_send_packet(job.dec, nullptr);
            if (r < 0 && r != AVERROR_EOF) return av_error(r);
            continue;
        }
        if (r < 0) return av_error(r);
        if (job.packet->stream_index == track) r = avcodec_send_packet(job.dec, job.packet);
        av_packet_unref(job.packet);
        if (r < 0 && r != AVERROR_INVALIDDATA) return av_error(r);
    }
    if (!have) return av_error(AVERROR_INVALIDDATA);
    if (job.kept->width <= 0 || job.kept->height <= 0) return av_error(AVERROR_INVALIDDATA);

    int w = 0, h = 0;
    fit(job.kept->width, job.kept->height, static_cast<int>(max_width), static_cast<int>(max_height), w, h);
    job.small = av_frame_alloc();
    if (!job.small) return av_error(AVERROR(ENOMEM));
    job.small->format = AV_PIX_FMT_YUV420P;
    job.small->color_range = AVCOL_RANGE_JPEG;
    job.small->width = w;
    job.small->height = h;
    r = av_frame_get_buffer(job.small, 0);
    if (r < 0) return av_error(r);
    job.sws = sws_getContext(job.kept->width, job.kept->height, static_cast<AVPixelFormat>(job.kept->format), w, h,
                             AV_PIX_FMT_YUV420P, SWS_AREA, nullptr, nullptr, nullptr);
    if (!job.sws) return av_error(AVERROR(EINVAL));
    // JPEG's full range out of the video's (mostly limited) range.
    const int* matrix = sws_getCoefficients(SWS_CS_DEFAULT);
    const bool full_in = job.kept->color_range == AVCOL_RANGE_JPEG;
    sws_setColorspaceDetails(job.sws, matrix, full_in ? 1 : 0, matrix, 1, 0, 1 << 16, 1 << 16);
    r = sws_scale(job.sws, job.kept->data, job.kept->linesize, 0, job.kept->height, job.small->data,
                  job.small->linesize);
    if (r < 0) return av_error(r);

    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!encoder) return av_error(AVERROR_ENCODER_NOT_FOUND);
    job.enc = avcodec_alloc_context3(encoder);
    if (!job.enc) return av_error(AVERROR(ENOMEM));
    job.enc->width = w;
    job.enc->height = h;
    job.enc->pix_fmt = AV_PIX_FMT_YUV420P;
    job.enc->color_range = AVCOL_RANGE_JPEG;
    job.enc->time_base = AVRational{1, 25};
    job.enc->flags |= AV_CODEC_FLAG_QSCALE;
    job.enc->global_quality = FF_QP2LAMBDA * 3;
    r = avcodec_open2(job.enc, encoder, nullptr);
    if (r < 0) return av_error(r);
    job.small->quality = job.enc->global_quality;
    job.small->pts = 0;
    r = avcodec_send_frame(job.enc, job.small);
    if (r >= 0) r = avcodec_send_frame(job.enc, nullptr);
    if (r < 0) return av_error(r);
    r = avcodec_receive_packet(job.enc, job.packet);
    if (r < 0) return av_error(r);
    std::vector<uint8_t> jpeg(job.packet->data, job.packet->data + job.packet->size);
    av_packet_unref(job.packet);
    return jpeg;
}

}  // namespace tarvo::platform
