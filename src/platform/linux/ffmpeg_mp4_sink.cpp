// The MP4 writer over libavformat's "mp4" muxer. H.264 with an Annex-B
// configuration is turned into avcC and length-prefixed samples by the muxer
// itself. No "faststart": the index stays at the end.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <string>

#include "platform/linux/av_error.h"
#include "platform/linux/av_handles.h"
#include "platform/mp4_sink.h"

namespace tarvo::platform {

namespace {

// Sample times come in ticks of 1/10,000,000 second, and video streams are timed at 1/90,000: one
// second, 10,000,000 ticks, becomes 90,000.
constexpr AVRational kTicks{1, 10'000'000};
constexpr AVRational kVideoTimeBase{1, 90'000};

// Rounds to the nearest value with halves away from zero. PASS_MINMAX lets INT64_MIN and
// INT64_MAX, which includes AV_NOPTS_VALUE, through unscaled.
int64_t to_stream(int64_t t, AVRational tb) {
    return av_rescale_q_rnd(t, kTicks, tb, static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

// Calls go open, add_stream for each track, begin_writing, write_sample for each sample, then
// finalize; libavformat takes no new streams after the header is written.
class FfmpegMp4Sink final : public Mp4Sink {
public:
    Result<void> open(const std::filesystem::path& path) {
        // "file:" keeps a colon in the name from reading as a protocol.
        const std::string url = "file:" + path.string();
        // The muxer is chosen by the name "mp4", not from the file's extension.
        int r = avformat_alloc_output_context2(av_out(fmt_), nullptr, "mp4", url.c_str());
        if (r < 0) return av_error(r);
        if (!fmt_) return av_error(AVERROR(ENOMEM));
        packet_.reset(av_packet_alloc());
        if (!packet_) return av_error(AVERROR(ENOMEM));
        // The file is created here, before any stream is known.
        r = avio_open(&fmt_->pb, url.c_str(), AVIO_FLAG_WRITE);
        if (r < 0) return av_error(r);
        return {};
    }

    // Looks the codec up by its libavcodec name, such as h264 or aac; an unknown name fails before
    // any stream is added. Returns the index that write_sample expects.
    Result<int> add_stream(const MediaTrack& track) override {
        const AVCodecDescriptor* codec = avcodec_descriptor_get_by_name(track.codec.c_str());
        if (!codec) return av_error(AVERROR(EINVAL));
        AVStream* st = avformat_new_stream(fmt_.get(), nullptr);
        if (!st) return av_error(AVERROR(ENOMEM));
        AVCodecParameters* par = st->codecpar;
        par->codec_id = codec->id;
        par->bit_rate = track.bitrate;
        if (track.kind == MediaTrack::Kind::Video) {
            par->codec_type = AVMEDIA_TYPE_VIDEO;
            par->width = static_cast<int>(track.width);
            par->height = static_cast<int>(track.height);
            par->field_order = AV_FIELD_PROGRESSIVE;
            par->sample_aspect_ratio = AVRational{1, 1};
            st->sample_aspect_ratio = AVRational{1, 1};
            st->time_base = kVideoTimeBase;
            if (track.fps) st->avg_frame_rate = st->r_frame_rate = AVRational{static_cast<int>(track.fps), 1};
        } else {
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->sample_rate = static_cast<int>(track.sample_rate);
            av_channel_layout_default(&par->ch_layout, static_cast<int>(track.channels));
            // Audio is timed in samples; a zero rate falls back to 48,000 per second.
            st->time_base = AVRational{1, track.sample_rate ? static_cast<int>(track.sample_rate) : 48'000};
            // Each AAC frame holds 1024 samples.
            if (par->codec_id == AV_CODEC_ID_AAC) par->frame_size = 1024;
        }
        if (!track.config.empty()) {
            // The stream takes over extradata and frees it with av_free, so it is allocated with
            // av_mallocz and given zeroed padding past the end.
            par->extradata = static_cast<uint8_t*>(av_mallocz(track.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!par->extradata) return av_error(AVERROR(ENOMEM));
            std::memcpy(par->extradata, track.config.data(), track.config.size());
            par->extradata_size = static_cast<int>(track.config.size());
        }
        return st->index;
    }

    Result<void> begin_writing() override {
        int r = avformat_write_header(fmt_.get(), nullptr);
        if (r < 0) return av_error(r);
        return {};
    }

    Result<void> write_sample(int index, const MediaSample& s) override {
        // The index must name a stream that was already added.
        if (index < 0 || static_cast<unsigned>(index) >= fmt_->nb_streams) return av_error(AVERROR(EINVAL));
        // Read at write time, because avformat_write_header may replace the time base set in
        // add_stream.
        const AVRational tb = fmt_->streams[index]->time_base;
        int r = av_new_packet(packet_.get(), static_cast<int>(s.bytes.size()));
        if (r < 0) return av_error(r);
        if (!s.bytes.empty()) std::memcpy(packet_->data, s.bytes.data(), s.bytes.size());
        packet_->stream_index = index;
        packet_->pts = to_stream(s.time, tb);
        // With no decode_time, dts equals pts: a time of 10,000,000 in a 1/90,000 base gives pts
        // and dts of 90,000.
        packet_->dts = to_stream(s.decode_time.value_or(s.time), tb);
        packet_->duration = to_stream(s.duration, tb);
        if (s.keyframe) packet_->flags |= AV_PKT_FLAG_KEY;
        r = av_interleaved_write_frame(fmt_.get(), packet_.get());  // takes the packet's data
        // Leaves packet_ empty for the next sample, even when the write failed.
        av_packet_unref(packet_.get());
        if (r < 0) return av_error(r);
        return {};
    }

    Result<void> finalize() override {
        // The trailer writes the index at the end of the file; avio_closep then closes the file
        // and sets pb to null.
        int r = av_write_trailer(fmt_.get());
        if (r < 0) return av_error(r);
        r = avio_closep(&fmt_->pb);
        if (r < 0) return av_error(r);
        return {};
    }

private:
    AvOutputPtr fmt_;
    AvPacketPtr packet_;
};

}  // namespace

// Routes libav logging first; on a failed open only the error is returned.
Result<std::unique_ptr<Mp4Sink>> create_mp4_sink(const std::filesystem::path& path) {
    route_av_log();
    auto s = std::make_unique<FfmpegMp4Sink>();
    if (auto e = s->open(path); !e.ok()) return e.error();
    return std::unique_ptr<Mp4Sink>(std::move(s));
}

}  // namespace tarvo::platform
