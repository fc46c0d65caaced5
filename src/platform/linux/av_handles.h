// Owning pointers for the FFmpeg objects the backends hold: each frees its
// object the way FFmpeg asks, on every way out of a function.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace tarvo::platform {

namespace av_free {
struct CodecContext {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct Frame {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct Packet {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
// A demuxer's context, opened by avformat_open_input.
struct Input {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
// A muxer's context and the file it writes, when it is still open.
struct Output {
    void operator()(AVFormatContext* f) const {
        avio_closep(&f->pb);
        avformat_free_context(f);
    }
};
struct Scaler {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct Resampler {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct Buffer {
    void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
}  // namespace av_free

using AvCodecContextPtr = std::unique_ptr<AVCodecContext, av_free::CodecContext>;
using AvFramePtr = std::unique_ptr<AVFrame, av_free::Frame>;
using AvPacketPtr = std::unique_ptr<AVPacket, av_free::Packet>;
using AvInputPtr = std::unique_ptr<AVFormatContext, av_free::Input>;
using AvOutputPtr = std::unique_ptr<AVFormatContext, av_free::Output>;
using SwsContextPtr = std::unique_ptr<SwsContext, av_free::Scaler>;
using SwrContextPtr = std::unique_ptr<SwrContext, av_free::Resampler>;
using AvBufferPtr = std::unique_ptr<AVBufferRef, av_free::Buffer>;

// For FFmpeg's calls that create or replace an object through a `T**`
// argument: `avformat_open_input(av_out(fmt), ...)` hands the call the
// pointer `fmt` holds, and `fmt` owns whatever it points to at the end of the
// statement (nothing when the call failed and freed it).
template <class Ptr>
class AvOut {
public:
    explicit AvOut(Ptr& owner) : owner_(owner), raw_(owner.release()) {}
    ~AvOut() { owner_.reset(raw_); }
    AvOut(const AvOut&) = delete;
    AvOut& operator=(const AvOut&) = delete;
    operator typename Ptr::pointer *() { return &raw_; }

private:
    Ptr& owner_;
    typename Ptr::pointer raw_;
};

template <class Ptr>
AvOut<Ptr> av_out(Ptr& owner) {
    return AvOut<Ptr>(owner);
}

}  // namespace tarvo::platform
