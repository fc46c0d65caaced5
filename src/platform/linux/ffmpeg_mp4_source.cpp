// The MP4 reader over libavformat's demuxer. Packets of the two tracks come
// interleaved from the file; each track's packets wait in their own queue
// until that track is read.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <cmath>
#include <deque>
#include <string>

#include "platform/linux/av_error.h"
#include "platform/linux/av_handles.h"
#include "platform/linux/av_input.h"
#include "platform/mp4_source.h"

namespace tarvo::platform {

namespace {

constexpr AVRational kTicks{1, 10'000'000};

// Converts a stream timestamp to 1/10,000,000-second ticks: 90,000 in a 1/90,000 base gives
// 10,000,000.
int64_t to_ticks(int64_t t, AVRational tb) {
    return av_rescale_q_rnd(t, tb, kTicks, static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

// Negative values from the container become 0. fps is the average rate rounded, so 30000/1001
// gives 30, and it stays unset when the rate is unknown. The extradata is copied byte for byte
// into config.
MediaTrack describe(const AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    MediaTrack t;
    t.kind = par->codec_type == AVMEDIA_TYPE_VIDEO ? MediaTrack::Kind::Video : MediaTrack::Kind::Audio;
    t.codec = avcodec_get_name(par->codec_id);
    t.width = static_cast<uint32_t>(std::max(par->width, 0));
    t.height = static_cast<uint32_t>(std::max(par->height, 0));
    if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
        t.fps = static_cast<uint32_t>(std::lround(av_q2d(st->avg_frame_rate)));
    }
    t.sample_rate = static_cast<uint32_t>(std::max(par->sample_rate, 0));
    t.channels = static_cast<uint32_t>(std::max(par->ch_layout.nb_channels, 0));
    t.bitrate = static_cast<uint32_t>(std::max<int64_t>(par->bit_rate, 0));
    if (par->extradata && par->extradata_size > 0) t.config.assign(par->extradata, par->extradata + par->extradata_size);
    return t;
}

class FfmpegMp4Source final : public Mp4Source {
public:
    // Keeps the first video and the first audio stream, and the demuxer discards every other
    // stream. A file with no video stream fails to open, but a missing audio stream is allowed.
    Result<void> open(const std::filesystem::path& path) {
        auto fmt = open_av_input(path);
        if (!fmt) return fmt.error();
        fmt_ = std::move(*fmt);
        packet_.reset(av_packet_alloc());
        if (!packet_) return av_error(AVERROR(ENOMEM));
        for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
            const auto type = fmt_->streams[i]->codecpar->codec_type;
            if (type == AVMEDIA_TYPE_VIDEO && video_ < 0) video_ = static_cast<int>(i);
            else if (type == AVMEDIA_TYPE_AUDIO && audio_ < 0) audio_ = static_cast<int>(i);
            else fmt_->streams[i]->discard = AVDISCARD_ALL;
        }
        if (video_ < 0) return av_error(AVERROR_STREAM_NOT_FOUND);
        return {};
    }

    std::optional<MediaTrack> track(MediaTrack::Kind kind) const override {
        const int index = kind == MediaTrack::Kind::Video ? video_ : audio_;
        if (index < 0) return std::nullopt;
        return describe(fmt_->streams[index]);
    }

    // Afterwards audio reads return nothing. The audio packets already queued are freed, and the
    // demuxer stops delivering new ones.
    void drop_audio() override {
        if (audio_ >= 0) fmt_->streams[audio_]->discard = AVDISCARD_ALL;
        audio_ = -1;
        queues_[1].clear();
    }

    // Seeks on the video stream to a keyframe at or before time, so the first video sample may
    // start earlier than asked. The queues hold packets from before the seek, so they are emptied,
    // and ended_ is cleared so that reading resumes.
    Result<void> seek(int64_t time) override {
        const AVStream* st = fmt_->streams[video_];
        const int64_t ts = av_rescale_q(time, kTicks, st->time_base);
        int r = av_seek_frame(fmt_.get(), video_, ts, AVSEEK_FLAG_BACKWARD);
        if (r < 0) return av_error(r);
        queues_[0].clear();
        queues_[1].clear();
        ended_ = false;
        return {};
    }

    // Reads packets until the wanted queue has one, parking the other track's packets in its own
    // queue. Asking for video while the file holds audio, audio, video queues two audio samples
    // and returns the video one. At end of file the queue drains first, then an empty optional
    // comes back.
    Result<std::optional<OwnedSample>> read_sample(MediaTrack::Kind kind) override {
        const int want = kind == MediaTrack::Kind::Video ? 0 : 1;
        if (want == 1 && audio_ < 0) return std::optional<OwnedSample>();
        while (queues_[want].empty() && !ended_) {
            int r = av_read_frame(fmt_.get(), packet_.get());
            if (r == AVERROR_EOF) {
                ended_ = true;
                break;
            }
            if (r < 0) return av_error(r);
            // 0 for video, 1 for audio, -1 for any other stream that still gets through.
            const int which = packet_->stream_index == video_ ? 0 : packet_->stream_index == audio_ ? 1 : -1;
            if (which >= 0) queues_[which].push_back(own(*packet_, fmt_->streams[packet_->stream_index]->time_base));
            av_packet_unref(packet_.get());
        }
        if (queues_[want].empty()) return std::optional<OwnedSample>();
        std::optional<OwnedSample> sample = std::move(queues_[want].front());
        queues_[want].pop_front();
        return sample;
    }

private:
    // Copies the bytes so that the packet can be unref'd. The time falls back from pts to dts and
    // then to 0, and decode_time stays unset when dts is unknown.
    static OwnedSample own(const AVPacket& p, AVRational tb) {
        OwnedSample s;
        s.bytes.assign(p.data, p.data + p.size);
        const int64_t pts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
        s.time = pts == AV_NOPTS_VALUE ? 0 : to_ticks(pts, tb);
        if (p.dts != AV_NOPTS_VALUE) s.decode_time = to_ticks(p.dts, tb);
        s.duration = to_ticks(p.duration, tb);
        s.keyframe = (p.flags & AV_PKT_FLAG_KEY) != 0;
        return s;
    }

    AvInputPtr fmt_;
    AvPacketPtr packet_;
    int video_ = -1;
    int audio_ = -1;
    // Index 0 holds video samples and index 1 audio samples, each in file order.
    std::deque<OwnedSample> queues_[2];
    // Set once the demuxer reports EOF; only seek clears it.
    bool ended_ = false;
};

}  // namespace

Result<std::unique_ptr<Mp4Source>> open_mp4_source(const std::filesystem::path& path) {
    route_av_log();
    auto s = std::make_unique<FfmpegMp4Source>();
    if (auto e = s->open(path); !e.ok()) return e.error();
    return std::unique_ptr<Mp4Source>(std::move(s));
}

}  // namespace tarvo::platform
