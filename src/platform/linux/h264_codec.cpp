// libavcodec backend of the H.264 encoders: VAAPI on each render node, NVENC
// and Quick Sync when they open on this machine, and libx264 when
// TARVO_STUDIO_SOFTWARE_ENCODER=1. Each opened codec encodes on a thread of
// its own; free input slots come out as need-input events and finished
// packets as have-output events.
#include "platform/h264_codec.h"
#include "platform/linux/av_handles.h"
#include "platform/linux/av_log_route.h"
#include "platform/linux/gpu_devices.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace tarvo::platform {

namespace {

// Frames that may wait for the codec at once: enough for a software encoder
// held back a moment by a busy machine (a sixth of a second at 30 fps) to
// catch up without a frame being skipped; their buffers are reused.
constexpr int kInputSlots = 6;
constexpr const char* kX264Preset = "veryfast";

enum class Kind { vaapi, nvenc, qsv, x264 };

struct EncoderSpec {
    Kind kind;
    const char* codec_name;
    std::string device;  // the render node of a VAAPI encoder
    std::string name;
};

PlatformError av_error(int code, const char* what) {
    if (code < 0 && code > -4096) {
        // A system error (AVERROR(errno)): its message and errno, as every system error reads.
        return PlatformError::plain(std::string(what) + " : " + os_error_text(-code), ErrorKind::Other,
                                    static_cast<uint32_t>(code));
    }
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return PlatformError{static_cast<uint32_t>(code), std::string(what) + " : " + text};
}

// First in, first out, over a vector that keeps its storage: no allocation
// once it has held its longest length.
template <class T>
class Fifo {
public:
    bool empty() const { return head_ == items_.size(); }
    T& front() { return items_[head_]; }
    void push_back(T value) {
        if (head_ > 0 && items_.size() == items_.capacity()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        items_.push_back(std::move(value));
    }
    void pop_front() {
        items_[head_++] = T();
        if (head_ == items_.size()) clear();
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }

private:
    std::vector<T> items_;
    size_t head_ = 0;
};

// One input for the codec's thread; without a frame, the picture encoded
// last, again.
struct Input {
    AvFramePtr frame;
    int64_t pts = 0;
};

class LavcCodec final : public H264Codec {
public:
    LavcCodec(EncoderSpec wanted, const AVCodec* codec, AvCodecContextPtr ctx, AvBufferPtr hw_device)
        : spec_(std::move(wanted)), codec_(codec), hw_device_(std::move(hw_device)), ctx_(std::move(ctx)) {}

    ~LavcCodec() override { end_streaming(); }

    Result<void> set_low_latency() override {
        int r = 0;
        switch (spec_.kind) {
            case Kind::x264: r = av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0); break;
            case Kind::nvenc: r = av_opt_set_int(ctx_->priv_data, "zerolatency", 1, 0); break;
            case Kind::qsv: r = av_opt_set_int(ctx_->priv_data, "async_depth", 1, 0); break;
            case Kind::vaapi: break;  // no reordering without B-frames
        }
        if (r < 0) return av_error(r, "faible latence");
        return {};
    }

    Result<void> set_output_type(const H264StreamFormat& f) override {
        if (!valid(f)) return av_error(AVERROR(EINVAL), "type de sortie");
        ctx_->width = static_cast<int>(f.width);
        ctx_->height = static_cast<int>(f.height);
        ctx_->time_base = AVRational{1, static_cast<int>(f.fps)};
        ctx_->framerate = AVRational{static_cast<int>(f.fps), 1};
        ctx_->bit_rate = f.bitrate;
        ctx_->sample_aspect_ratio = AVRational{1, 1};
        ctx_->field_order = AV_FIELD_PROGRESSIVE;
        ctx_->profile = FF_PROFILE_H264_HIGH;
        ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // What the converter makes: BT.709, limited range.
        ctx_->colorspace = AVCOL_SPC_BT709;
        ctx_->color_primaries = AVCOL_PRI_BT709;
        ctx_->color_trc = AVCOL_TRC_BT709;
        ctx_->color_range = AVCOL_RANGE_MPEG;
        if (spec_.kind == Kind::x264 || spec_.kind == Kind::nvenc) av_opt_set(ctx_->priv_data, "profile", "high", 0);
        return {};
    }

    Result<void> set_input_type(const H264StreamFormat& f) override {
        if (!valid(f) || int(f.width) != ctx_->width || int(f.height) != ctx_->height) {
            return av_error(AVERROR(EINVAL), "type d'entrée");
        }
        ctx_->pix_fmt = spec_.kind == Kind::vaapi ? AV_PIX_FMT_VAAPI : AV_PIX_FMT_NV12;
        return {};
    }

    bool set_value(CodecProperty property, uint32_t value) override {
        switch (property) {
            case CodecProperty::rate_control_mode:
                if (value != 0) return false;
                cbr_ = true;
                return true;
            case CodecProperty::mean_bit_rate: ctx_->bit_rate = value; return true;
            case CodecProperty::gop_size:
                ctx_->gop_size = static_cast<int>(value);
                fixed_gop_ = true;
                return true;
            case CodecProperty::b_picture_count: ctx_->max_b_frames = static_cast<int>(value); return true;
        }
        return false;
    }

    Result<void> begin_streaming() override {
        if (cbr_) {
            ctx_->rc_max_rate = ctx_->bit_rate;
            ctx_->rc_min_rate = spec_.kind == Kind::x264 ? 0 : ctx_->bit_rate;
            ctx_->rc_buffer_size = static_cast<int>(std::min<int64_t>(ctx_->bit_rate, INT32_MAX));
            if (spec_.kind == Kind::nvenc) av_opt_set(ctx_->priv_data, "rc", "cbr", 0);
            if (spec_.kind == Kind::vaapi) av_opt_set(ctx_->priv_data, "rc_mode", "CBR", 0);
        }
        if (spec_.kind == Kind::x264) {
            std::string params = "force-cfr=1";
            if (cbr_) params += ":nal-hrd=cbr";
            if (fixed_gop_) params += ":scenecut=0";
            av_opt_set(ctx_->priv_data, "x264-params", params.c_str(), 0);
        }
        if (fixed_gop_) ctx_->keyint_min = ctx_->gop_size;
        if (spec_.kind == Kind::vaapi) {
            AvBufferPtr frames(av_hwframe_ctx_alloc(hw_device_.get()));
            if (!frames) return av_error(AVERROR(ENOMEM), "images VAAPI");
            auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
            fc->format = AV_PIX_FMT_VAAPI;
            fc->sw_format = AV_PIX_FMT_NV12;
            fc->width = ctx_->width;
            fc->height = ctx_->height;
            fc->initial_pool_size = 8;
            if (int r = av_hwframe_ctx_init(frames.get()); r < 0) return av_error(r, "images VAAPI");
            ctx_->hw_frames_ctx = frames.release();
        }
        if (int r = avcodec_open2(ctx_.get(), codec_, nullptr); r < 0) return av_error(r, "ouverture de l'encodeur");
        // Every input frame that can be in use at once (the slots and the
        // picture encoded last) is made and written now: a fresh frame's first
        // writing faults in its pages, which costs more than a frame's time at
        // 1080p on a busy machine, and would make the first frames late.
        for (int i = 0; i <= kInputSlots; ++i) {
            auto frame = new_input_frame();
            if (!frame) return frame.error();
            std::memset((*frame)->data[0], 0, size_t((*frame)->linesize[0]) * size_t(ctx_->height));
            std::memset((*frame)->data[1], 128, size_t((*frame)->linesize[1]) * size_t(ctx_->height / 2));
            spare_.push_back(std::move(*frame));
        }
        {
            std::lock_guard lock(mutex_);
            for (int i = 0; i < kInputSlots; ++i) events_.push_back(CodecEvent::need_input);
        }
        worker_ = std::thread([this] { run(); });
        return {};
    }

    Result<std::optional<CodecEvent>> next_event() override {
        std::lock_guard lock(mutex_);
        if (events_.empty()) {
            if (failure_) return *failure_;
            return std::optional<CodecEvent>();
        }
        CodecEvent e = events_.front();
        events_.pop_front();
        return std::optional<CodecEvent>(e);
    }

    Result<void> process_input(const Nv12Frame& in, int64_t time, int64_t duration) override {
        if (!worker_.joinable()) return av_error(AVERROR(EINVAL), "encodeur arrêté");
        if (int(in.width) != ctx_->width || int(in.height) != ctx_->height || in.stride < in.width ||
            in.y.size() < size_t(in.stride) * in.height || in.uv.size() < size_t(in.stride) * (in.height / 2)) {
            return av_error(AVERROR(EINVAL), "taille d'image");
        }
        if (auto error = stage_frame(); !error.ok()) return error;
        for (uint32_t row = 0; row < in.height; ++row) {
            std::memcpy(staged_->data[0] + size_t(row) * staged_->linesize[0], in.y.data() + size_t(row) * in.stride,
                        in.width);
        }
        for (uint32_t row = 0; row < in.height / 2; ++row) {
            std::memcpy(staged_->data[1] + size_t(row) * staged_->linesize[1], in.uv.data() + size_t(row) * in.stride,
                        in.width);
        }
        return process_input_in_place(time, duration);
    }

    Result<std::optional<Nv12Planes>> input_frame() override {
        if (!worker_.joinable()) return av_error(AVERROR(EINVAL), "encodeur arrêté");
        if (auto error = stage_frame(); !error.ok()) return error.error();
        return std::optional<Nv12Planes>(Nv12Planes{staged_->data[0], staged_->data[1],
                                                    static_cast<uint32_t>(staged_->linesize[0]),
                                                    static_cast<uint32_t>(staged_->linesize[1]),
                                                    static_cast<uint32_t>(ctx_->width), static_cast<uint32_t>(ctx_->height)});
    }

    Result<void> process_input_in_place(int64_t time, int64_t /*duration*/) override {
        if (!worker_.joinable()) return av_error(AVERROR(EINVAL), "encodeur arrêté");
        if (!staged_ && !submitted_) return av_error(AVERROR(EINVAL), "aucune image d'entrée");
        Input input{std::move(staged_), 0};
        submitted_ = true;
        std::lock_guard lock(mutex_);
        input.pts = next_pts_++;
        times_[size_t(input.pts) % times_.size()] = {input.pts, time};
        inbox_.push_back(std::move(input));
        wake_.notify_one();
        return {};
    }

    CodecOutputInfo output_info() override {
        // An access unit never outgrows two bytes per pixel.
        return CodecOutputInfo{false, static_cast<uint32_t>(std::max(ctx_->width, 0) * std::max(ctx_->height, 0) * 2)};
    }

    Result<CodecOutput> process_output(std::span<uint8_t> supplied) override {
        std::lock_guard lock(mutex_);
        CodecOutput out;
        if (packets_.empty()) {
            if (failure_) return *failure_;
            return out;
        }
        AvPacketPtr packet = std::move(packets_.front());
        packets_.pop_front();
        if (size_t(packet->size) > supplied.size()) return av_error(AVERROR(ENOSPC), "tampon de sortie");
        std::memcpy(supplied.data(), packet->data, size_t(packet->size));
        out.kind = CodecOutputKind::sample;
        out.length = size_t(packet->size);
        out.clean_point = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        const auto& [pts, time] = times_[size_t(packet->pts) % times_.size()];
        if (packet->pts >= 0 && pts == packet->pts) out.time = time;
        // Its buffer serves a later packet.
        av_packet_unref(packet.get());
        free_packets_.push_back(std::move(packet));
        return out;
    }

    Result<void> renegotiate_output() override { return {}; }

    std::optional<std::vector<uint8_t>> sequence_header() override {
        if (!ctx_->extradata || ctx_->extradata_size <= 0) return std::nullopt;
        return std::vector<uint8_t>(ctx_->extradata, ctx_->extradata + ctx_->extradata_size);
    }

    void end_streaming() override {
        if (!worker_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_one();
        worker_.join();
        staged_.reset();
        last_.reset();
        std::lock_guard lock(mutex_);
        inbox_.clear();
        spare_.clear();
        packets_.clear();
        free_packets_.clear();
        events_.clear();
    }

private:
    static bool valid(const H264StreamFormat& f) {
        return f.width >= 2 && f.height >= 2 && f.width % 2 == 0 && f.height % 2 == 0 && f.width <= 16384 &&
               f.height <= 16384 && f.fps > 0 && f.fps <= 1000;
    }

    // A free input frame in staged_ (kept when one is there already), ready
    // to be written.
    Result<void> stage_frame() {
        if (staged_) return {};
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                staged_ = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (staged_) {
            // Normally a no-op: the codec keeps no reference once a frame is encoded.
            if (int r = av_frame_make_writable(staged_.get()); r < 0) return av_error(r, "image d'entrée");
            return {};
        }
        auto frame = new_input_frame();
        if (!frame) return frame.error();
        staged_ = std::move(*frame);
        return {};
    }

    Result<AvFramePtr> new_input_frame() {
        AvFramePtr frame(av_frame_alloc());
        if (!frame) return av_error(AVERROR(ENOMEM), "image d'entrée");
        frame->format = AV_PIX_FMT_NV12;
        frame->width = ctx_->width;
        frame->height = ctx_->height;
        if (int r = av_frame_get_buffer(frame.get(), 0); r < 0) return av_error(r, "image d'entrée");
        return frame;
    }

    // The codec's thread: one input at a time, its packets out as they come.
    // The picture encoded last stays in last_ for a repeat; the one before
    // it goes back to the spare frames (no allocation per frame).
    void run() {
        for (;;) {
            Input input;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return ending_ || !inbox_.empty(); });
                if (ending_) return;
                input = std::move(inbox_.front());
                inbox_.pop_front();
            }
            AVFrame* frame = input.frame ? input.frame.get() : last_.get();
            Result<void> error;
            if (frame) {
                frame->pts = input.pts;
                error = encode(frame);
            } else {
                error = av_error(AVERROR(EINVAL), "aucune image à répéter");
            }
            std::lock_guard lock(mutex_);
            if (!error.ok()) {
                if (!failure_) failure_ = error.error();
                return;
            }
            if (input.frame) {
                if (last_) spare_.push_back(std::move(last_));
                last_ = std::move(input.frame);
            }
        }
    }

    Result<void> encode(AVFrame* frame) {
        AvFramePtr upload;
        if (spec_.kind == Kind::vaapi) {
            upload.reset(av_frame_alloc());
            if (!upload) return av_error(AVERROR(ENOMEM), "image VAAPI");
            if (int r = av_hwframe_get_buffer(ctx_->hw_frames_ctx, upload.get(), 0); r < 0) return av_error(r, "image VAAPI");
            if (int r = av_hwframe_transfer_data(upload.get(), frame, 0); r < 0) return av_error(r, "envoi vers VAAPI");
            upload->pts = frame->pts;
            frame = upload.get();
        }
        if (int r = avcodec_send_frame(ctx_.get(), frame); r < 0) return av_error(r, "encodage");
        for (;;) {
            AvPacketPtr packet;
            {
                std::lock_guard lock(mutex_);
                if (!free_packets_.empty()) {
                    packet = std::move(free_packets_.back());
                    free_packets_.pop_back();
                }
            }
            if (!packet) packet.reset(av_packet_alloc());
            if (!packet) return av_error(AVERROR(ENOMEM), "paquet");
            int r = avcodec_receive_packet(ctx_.get(), packet.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
                std::lock_guard lock(mutex_);
                free_packets_.push_back(std::move(packet));
                break;
            }
            if (r < 0) return av_error(r, "encodage");
            std::lock_guard lock(mutex_);
            packets_.push_back(std::move(packet));
            events_.push_back(CodecEvent::have_output);
        }
        std::lock_guard lock(mutex_);
        events_.push_back(CodecEvent::need_input);
        return {};
    }

    EncoderSpec spec_;
    const AVCodec* codec_;
    AvBufferPtr hw_device_;
    AvCodecContextPtr ctx_;
    bool cbr_ = false;
    bool fixed_gop_ = false;

    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    Fifo<Input> inbox_;
    std::vector<AvFramePtr> spare_;  // encoded input frames, kept for reuse
    AvFramePtr last_;                // the codec thread's: the picture encoded last
    AvFramePtr staged_;              // the caller's: the frame being drawn
    bool submitted_ = false;       // the caller's: an input went in
    Fifo<AvPacketPtr> packets_;
    Fifo<CodecEvent> events_;
    std::optional<PlatformError> failure_;
    std::vector<AvPacketPtr> free_packets_;  // handed out, kept for reuse
    // pts → the caller's time, for the frames in the codec (far fewer than
    // the slots: no B-frames, a short look-ahead).
    std::array<std::pair<int64_t, int64_t>, 256> times_{};
    int64_t next_pts_ = 0;
};

Result<std::unique_ptr<H264Codec>> activate_spec(const EncoderSpec& wanted) {
    const AVCodec* codec = avcodec_find_encoder_by_name(wanted.codec_name);
    if (!codec) return av_error(AVERROR_ENCODER_NOT_FOUND, "encodeur absent");
    AvBufferPtr hw;
    if (wanted.kind == Kind::vaapi) {
        if (int r = av_hwdevice_ctx_create(av_out(hw), AV_HWDEVICE_TYPE_VAAPI, wanted.device.c_str(), nullptr, 0);
            r < 0) {
            return av_error(r, "périphérique VAAPI");
        }
    }
    AvCodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return av_error(AVERROR(ENOMEM), "contexte de l'encodeur");
    if (wanted.kind == Kind::x264) {
        av_opt_set(ctx->priv_data, "preset", kX264Preset, 0);
        // As many threads as x264 chooses for this machine (one falls behind
        // at 1080p60), each encoding a slice of every picture: a packet still
        // comes out for each picture before the next one goes in, where frame
        // threads would hold several pictures back.
        ctx->thread_count = 0;
        ctx->thread_type = FF_THREAD_SLICE;
    }
    return std::unique_ptr<H264Codec>(std::make_unique<LavcCodec>(wanted, codec, std::move(ctx), std::move(hw)));
}

class LavcCandidate final : public H264CodecCandidate {
public:
    explicit LavcCandidate(EncoderSpec wanted) : spec_(std::move(wanted)) {}
    std::optional<std::string> friendly_name() const override { return spec_.name; }
    std::optional<uint64_t> adapter_id() const override { return std::nullopt; }
    Result<std::unique_ptr<H264Codec>> activate() override { return activate_spec(spec_); }

private:
    EncoderSpec spec_;
};

// Whether the encoder opens at all here (a library without its driver, a
// GPU without H.264, no GPU).
bool opens(const EncoderSpec& wanted) {
    auto codec = activate_spec(wanted);
    if (!codec) return false;
    H264StreamFormat format{256, 144, 30, 1'000'000};
    H264Codec& c = *codec.value();
    return c.set_output_type(format).ok() && c.set_input_type(format).ok() && c.begin_streaming().ok();
}

}  // namespace

std::vector<std::unique_ptr<H264CodecCandidate>> enum_h264_encoders() {
    route_av_log();
    std::vector<EncoderSpec> specs;
    if (const AVCodec* vaapi = avcodec_find_encoder_by_name("h264_vaapi")) {
        for (const auto& node : render_nodes()) {
            specs.push_back({Kind::vaapi, "h264_vaapi", node,
                             std::string(vaapi->long_name) + " " + std::filesystem::path(node).filename().string()});
        }
    }
    for (auto [kind, name] : {std::pair{Kind::nvenc, "h264_nvenc"}, std::pair{Kind::qsv, "h264_qsv"}}) {
        if (const AVCodec* c = avcodec_find_encoder_by_name(name)) specs.push_back({kind, name, "", c->long_name});
    }

    std::vector<std::unique_ptr<H264CodecCandidate>> found;
    {
        // Probing drivers that are not there is noisy and means nothing here.
        AvLogQuiet quiet;
        for (auto& wanted : specs) {
            if (opens(wanted)) found.push_back(std::make_unique<LavcCandidate>(std::move(wanted)));
        }
    }

    const char* software = std::getenv("TARVO_STUDIO_SOFTWARE_ENCODER");
    if (software && std::string(software) == "1" && avcodec_find_encoder_by_name("libx264")) {
        found.push_back(std::make_unique<LavcCandidate>(EncoderSpec{Kind::x264, "libx264", "", "x264 (logiciel)"}));
    }
    return found;
}

}  // namespace tarvo::platform
