// A clip's card picture: libavformat seeks near the asked time, libavcodec
// decodes up to it, libswscale scales the picture down (through RGB, with
// the clip's own colour matrix and range) and the JPEG encoder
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
#include "platform/linux/av_colour.h"
#include "platform/linux/av_error.h"
#include "platform/linux/av_handles.h"
#include "platform/linux/av_input.h"

namespace tarvo::platform {

namespace {

// The size that fits `max_w` × `max_h` with the picture's proportions, even
// in both directions (the JPEG's colour planes are halved), at least 2 × 2.
void fit(int w, int h, int max_w, int max_h, int& out_w, int& out_h) {
    // Never scales up. For 1920×1080 into 320×240, scale = min(1, 0.1667, 0.2222), giving 320×180.
    // An odd result loses its low bit, so 249 becomes 248.
    double scale = std::min({1.0, static_cast<double>(max_w) / w, static_cast<double>(max_h) / h});
    out_w = std::max(2, static_cast<int>(std::lround(w * scale)) & ~1);
    out_h = std::max(2, static_cast<int>(std::lround(h * scale)) & ~1);
}

}  // namespace

Result<std::vector<uint8_t>> clip_picture_jpeg(const std::filesystem::path& path, double at_seconds,
                                              uint32_t max_width, uint32_t max_height) {
    route_av_log();
    // Box sizes outside 2…4096 are refused before the file is opened.
    if (max_width < 2 || max_height < 2 || max_width > 4096 || max_height > 4096) return av_error(AVERROR(EINVAL));
    auto opened = open_av_input(path);
    if (!opened) return opened.error();
    const AvInputPtr fmt = std::move(*opened);
    const int track = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (track < 0) return av_error(track);
    // Other streams are discarded so the demuxer drops their packets.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (static_cast<int>(i) != track) fmt->streams[i]->discard = AVDISCARD_ALL;
    AVStream* st = fmt->streams[track];
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (!decoder) return av_error(AVERROR_DECODER_NOT_FOUND);
    const AvCodecContextPtr dec(avcodec_alloc_context3(decoder));
    const AvPacketPtr packet(av_packet_alloc());
    const AvFramePtr frame(av_frame_alloc());
    const AvFramePtr kept(av_frame_alloc());
    if (!dec || !packet || !frame || !kept) return av_error(AVERROR(ENOMEM));
    int r = avcodec_parameters_to_context(dec.get(), st->codecpar);
    if (r >= 0) r = avcodec_open2(dec.get(), decoder, nullptr);
    if (r < 0) return av_error(r);

    // From the key picture at or before the asked time, decode up to it.
    const double at = std::isfinite(at_seconds) ? std::max(0.0, at_seconds) : 0.0;
    // The asked time in the stream's time base, offset by its start time; 2.5 s at 1/90000 with
    // start 0 gives 225000.
    const int64_t target = av_rescale_q(static_cast<int64_t>(at * AV_TIME_BASE), AV_TIME_BASE_Q, st->time_base) +
                           (st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time);
    // Seeks only for a time past zero. After a successful seek the decoder is flushed of pictures
    // from before it; after a failed seek, decoding goes on from the current position.
    if (at > 0 && av_seek_frame(fmt.get(), track, target, AVSEEK_FLAG_BACKWARD) >= 0) avcodec_flush_buffers(dec.get());
    bool have = false;
    bool draining = false;
    // Each decoded picture replaces kept, so when input runs out the last picture decoded is used;
    // the loop stops at the first picture at or after target, or at one without a timestamp.
    for (bool done = false; !done;) {
        r = avcodec_receive_frame(dec.get(), frame.get());
        if (r == 0) {
            av_frame_unref(kept.get());
            av_frame_move_ref(kept.get(), frame.get());
            have = true;
            const int64_t pts = kept->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE || pts >= target) done = true;
            continue;
        }
        if (r == AVERROR_EOF) break;
        if (r != AVERROR(EAGAIN)) return av_error(r);
        // EAGAIN while draining means the decoder has nothing more to give, so the loop ends.
        if (draining) break;
        r = av_read_frame(fmt.get(), packet.get());
        if (r == AVERROR_EOF) {
            draining = true;
            // At end of file a null packet is sent so the decoder hands out its buffered pictures.
            r = avcodec_send_packet(dec.get(), nullptr);
            if (r < 0 && r != AVERROR_EOF) return av_error(r);
            continue;
        }
        if (r < 0) return av_error(r);
        // Packets of other streams are skipped, which leaves r non-negative from av_read_frame.
        if (packet->stream_index == track) r = avcodec_send_packet(dec.get(), packet.get());
        av_packet_unref(packet.get());
        // A packet the decoder reports as invalid data is skipped rather than ending the search.
        if (r < 0 && r != AVERROR_INVALIDDATA) return av_error(r);
    }
    // Having no picture at all, or one without a size, counts as invalid data.
    if (!have) return av_error(AVERROR_INVALIDDATA);
    if (kept->width <= 0 || kept->height <= 0) return av_error(AVERROR_INVALIDDATA);

    int w = 0, h = 0;
    fit(kept->width, kept->height, static_cast<int>(max_width), static_cast<int>(max_height), w, h);
    const AvFramePtr small(av_frame_alloc());
    if (!small) return av_error(AVERROR(ENOMEM));
    small->format = AV_PIX_FMT_YUV420P;
    // Full range, matching what the JPEG encoder is given below.
    small->color_range = AVCOL_RANGE_JPEG;
    small->width = w;
    small->height = h;
    r = av_frame_get_buffer(small.get(), 0);
    if (r < 0) return av_error(r);
    // The picture to RGB with the clip's own matrix and range, scaled down;
    // then to the YUV that JPEG means (BT.601, full range) for the encoder.
    // FFmpeg's scaler ignores the matrices in a YUV-to-YUV step, so a BT.709
    // clip must go through RGB to be shown with its true colours.
    const AvFramePtr rgb(av_frame_alloc());
    if (!rgb) return av_error(AVERROR(ENOMEM));
    rgb->format = AV_PIX_FMT_BGR24;
    rgb->width = w;
    rgb->height = h;
    r = av_frame_get_buffer(rgb.get(), 0);
    if (r < 0) return av_error(r);
    // Scales and converts to RGB in one pass; area averaging suits shrinking, and full horizontal
    // chroma interpolation is used.
    const SwsContextPtr to_rgb(sws_getContext(kept->width, kept->height, static_cast<AVPixelFormat>(kept->format), w, h,
                                              AV_PIX_FMT_BGR24, SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                                              nullptr, nullptr, nullptr));
    if (!to_rgb) return av_error(AVERROR(EINVAL));
    // read_frame_colours is given the context after it is made and before it scales.
    read_frame_colours(to_rgb.get(), *kept);
    r = sws_scale(to_rgb.get(), kept->data, kept->linesize, 0, kept->height, rgb->data, rgb->linesize);
    if (r < 0) return av_error(r);
    // The size is the same on both sides, so this step only converts colour and halves the chroma
    // planes.
    const SwsContextPtr to_jpeg(sws_getContext(w, h, AV_PIX_FMT_BGR24, w, h, AV_PIX_FMT_YUV420P,
                                               SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
    if (!to_jpeg) return av_error(AVERROR(EINVAL));
    const int* jpeg_matrix = sws_getCoefficients(SWS_CS_ITU601);
    // BT.601 both ways, with full-range RGB in (1) and full-range YUV out (1); brightness 0, and
    // contrast and saturation of 1<<16 (1.0 in 16.16 fixed point), leave the values unchanged.
    sws_setColorspaceDetails(to_jpeg.get(), jpeg_matrix, 1, jpeg_matrix, 1, 0, 1 << 16, 1 << 16);
    r = sws_scale(to_jpeg.get(), rgb->data, rgb->linesize, 0, h, small->data, small->linesize);
    if (r < 0) return av_error(r);

    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (!encoder) return av_error(AVERROR_ENCODER_NOT_FOUND);
    const AvCodecContextPtr enc(avcodec_alloc_context3(encoder));
    if (!enc) return av_error(AVERROR(ENOMEM));
    enc->width = w;
    enc->height = h;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->color_range = AVCOL_RANGE_JPEG;
    // The encoder needs a time base even for a single picture.
    enc->time_base = AVRational{1, 25};
    enc->flags |= AV_CODEC_FLAG_QSCALE;
    // With AV_CODEC_FLAG_QSCALE the quality is a fixed quantiser, here 3 expressed in lambda
    // units.
    enc->global_quality = FF_QP2LAMBDA * 3;
    r = avcodec_open2(enc.get(), encoder, nullptr);
    if (r < 0) return av_error(r);
    // In fixed-quantiser mode the encoder reads quality from each frame, so the frame is given the
    // same value.
    small->quality = enc->global_quality;
    small->pts = 0;
    r = avcodec_send_frame(enc.get(), small.get());
    // Sending a null frame after the picture flushes the encoder, so its one packet can be
    // received at once.
    if (r >= 0) r = avcodec_send_frame(enc.get(), nullptr);
    if (r < 0) return av_error(r);
    r = avcodec_receive_packet(enc.get(), packet.get());
    if (r < 0) return av_error(r);
    // The bytes are copied out before the packet is released.
    std::vector<uint8_t> jpeg(packet->data, packet->data + packet->size);
    av_packet_unref(packet.get());
    return jpeg;
}

}  // namespace tarvo::platform
