/*
 * Drives the on-air phase of one RTMP connection. Each round of Pump::run checks stop and the
 * reader thread's error slot, then waits for packets for as long as wait_ns allows. It sends the
 * video due by the stream clock, encodes the audio blocks due 150 ms behind it, and writes the
 * round's messages in one batch. The first keyframe sent fixes base_, which is the zero of every
 * video and audio timestamp. Audio starts only after it.
 */
#include "live/media_pump.h"

#include <algorithm>
#include <cmath>

#include "live/rtmp_payloads.h"

namespace tarvo {

namespace {

std::string audio_encoder_error(const platform::PlatformError& e) { return "encodeur audio (" + e.text() + ")"; }

std::vector<StereoFrame> read_mic_block(AudioRing& ring, int64_t t) { return read_audio_locked(ring, t, kAacBlockFrames); }

// Time of a frame index. At a rate of 48'000, frame 48'000 lands 10'000'000 units (1 s) after
// base.
int64_t block_time(int64_t base, int64_t frame) { return base + frame * 10'000'000 / kAacRate; }

// The longest a round waits for a packet; the channel's closing ends it at once.
constexpr int64_t kMaxWait = 500'000;  // 50 ms

// 0.8 and 0.5 sum to 1.3, which clamps to 1 and gives 32767. −1 gives −32767, so the second clamp
// never changes a finite value.
int16_t to_pcm(float pc, float mic) {
    float v = pc + mic;
    if (std::isnan(v)) return 0;
    v = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    v = std::clamp(v, -32768.0f, 32767.0f);
    return static_cast<int16_t>(v);
}

class Pump {
public:
    Pump(StreamQueue& queue, StreamContext& context, std::atomic<bool>& stop, RtmpPublisher& publisher,
         AacEncoder& encoder)
        : queue_(queue), ctx_(context), stop_(stop), pub_(publisher), enc_(encoder) {}

    std::optional<std::string> run() {
        for (;;) {
            if (stop_.load()) return std::nullopt;
            // An error the reader thread stored ends this connection with that text.
            if (auto error = pub_.error->snapshot()) return error;
            if (!drain_stream_packets(queue_, ctx_, wait_ns())) return std::nullopt;
            // The same position on the air as the session's stream clock.
            const int64_t cutoff = qpc_now_100ns() - ctx_.origin - ctx_.delay;
            if (auto e = send_due_video(cutoff)) return e;
            // Audio waits for the first keyframe, because base_ comes from it.
            if (started_) {
                if (auto e = send_due_audio(cutoff)) return e;
            }
            // What the round produced leaves in one write.
            if (!batch_.empty()) {
                if (auto e = batch_.send(*pub_.writer)) return e;
            }
        }
    }

private:
    // How long the next round may wait for a packet: until the oldest queued
    // packet is due or the next audio block may go out, whichever comes first,
    // at most kMaxWait. A packet that arrives ends the wait at once, and an
    // audio block may wait for it up to one block's length, so that at 60
    // frames a second the rounds follow the video instead of a timer.
    int64_t wait_ns() const {
        const int64_t now = qpc_now_100ns() - ctx_.origin - ctx_.delay;
        int64_t until = now + kMaxWait;
        if (!queue_.packets.empty()) until = std::min(until, queue_.packets.front().time);
        if (started_) {
            // The next block may go once its end is kAudioLag plus one block's length in the past.
            until = std::min(until, block_time(base_, next_frame_ + kAacBlockFrames) + kAudioLag + kAacBlockDuration);
        }
        // Converts 100-ns units to nanoseconds, so a packet due in 20 ms (200'000 units) gives
        // 20'000'000.
        return std::max<int64_t>(until - now, 0) * 100;
    }

    std::optional<std::string> send_due_video(int64_t cutoff) {
        while (!queue_.packets.empty() && queue_.packets.front().time <= cutoff) {
            EncodedPacket packet = std::move(queue_.packets.front());
            queue_.packets.pop_front();
            if (!started_) {
                // Before the first keyframe, due packets are dropped, so the stream begins with a
                // decodable picture.
                if (!packet.keyframe) continue;
                base_ = packet.time;
                started_ = true;
            } else if (packet.time < base_) {
                continue;
            }
            if (auto e = send_video(packet)) return e;
        }
        return std::nullopt;
    }

    std::optional<std::string> send_video(const EncodedPacket& packet) {
        if (!packet.data) return std::nullopt;
        split_annexb(*packet.data, units_);
        // Types 7 and 8 (SPS, PPS) and type 9 units are left out of each frame. The sequence
        // header sent at the start carries the parameter sets.
        std::erase_if(units_, [](std::span<const uint8_t> unit) {
            const uint8_t type = unit[0] & 0x1F;
            return type == 7 || type == 8 || type == 9;
        });
        if (units_.empty()) return std::nullopt;
        // Milliseconds since base_, so 2'500'000 units after base_ give 250.
        const auto ts = static_cast<uint32_t>((packet.time - base_) / 10'000);
        batch_.add(pub_.stream_id, kChunkVideo, kMsgVideo, ts, video_pieces_.build(packet.keyframe, units_));
        return std::nullopt;
    }

    std::optional<std::string> send_due_audio(int64_t cutoff) {
        const int64_t target = cutoff - kAudioLag;
        // More than 3 s of audio behind the target moves next_frame_ forward to a multiple of
        // kAacBlockFrames near the target, skipping the backlog.
        if (target - next_frame_ * 10'000'000 / kAacRate - base_ > kAudioBacklog) {
            next_frame_ = ((target - base_) * kAacRate / 10'240'000'000LL) * kAacBlockFrames;
        }
        // Only whole blocks that end by the target are encoded, one after another.
        while (block_time(base_, next_frame_ + kAacBlockFrames) <= target) {
            if (auto e = encode_block(block_time(base_, next_frame_))) return e;
            next_frame_ += kAacBlockFrames;
        }
        return std::nullopt;
    }

    std::optional<std::string> encode_block(int64_t t) {
        const std::vector<StereoFrame> pc = read_audio_locked(*ctx_.pc_sound, t, kAacBlockFrames);
        std::vector<StereoFrame> mic;
        // The microphone joins only when its flag is set and its ring exists. Otherwise
        // mix_audio_block pads with silence.
        if (ctx_.mic_enabled && ctx_.mic_enabled->load() && ctx_.microphone) {
            mic = read_mic_block(*ctx_.microphone, t);
        }
        const std::vector<int16_t> pcm = mix_audio_block(pc, mic);
        if (auto e = enc_.input(pcm, t); !e.ok()) return audio_encoder_error(e.error());
        // Drains the encoder until it has no frame ready. A block may yield zero, one or several
        // frames, and empty frames are skipped.
        for (;;) {
            auto out = enc_.output();
            if (!out) return audio_encoder_error(out.error());
            std::optional<platform::AacCodecFrame>& frame = *out;
            if (!frame) break;
            if (frame->data.empty()) continue;
            // Encoder times before base_ clamp to timestamp 0.
            const int64_t ms = std::max<int64_t>(0, frame->time - base_) / 10'000;
            const std::span<const uint8_t> pieces[2] = {kAacRawHeader, frame->data};
            batch_.add(pub_.stream_id, kChunkAudio, kMsgAudio, static_cast<uint32_t>(ms), PayloadPieces(pieces));
        }
        return std::nullopt;
    }

    StreamQueue& queue_;
    StreamContext& ctx_;
    std::atomic<bool>& stop_;
    RtmpPublisher& pub_;
    AacEncoder& enc_;
    bool started_ = false;
    int64_t base_ = 0;
    int64_t next_frame_ = 0;
    // Kept from one video message to the next, so that sending one allocates nothing.
    std::vector<std::span<const uint8_t>> units_;
    VideoFramePieces video_pieces_;
    MessageBatch batch_;
};

}  // namespace

std::vector<int16_t> mix_audio_block(std::span<const StereoFrame> pc, std::span<const StereoFrame> mic) {
    // One interleaved left/right pair per PC frame. Microphone frames beyond the PC count are
    // ignored, and missing ones count as silence.
    std::vector<int16_t> out(pc.size() * 2);
    for (size_t i = 0; i < pc.size(); ++i) {
        const StereoFrame m = i < mic.size() ? mic[i] : StereoFrame{};
        out[2 * i] = to_pcm(pc[i].left, m.left);
        out[2 * i + 1] = to_pcm(pc[i].right, m.right);
    }
    return out;
}

std::optional<std::string> pump_media(StreamQueue& queue, StreamContext& context, std::atomic<bool>& stop,
                                      RtmpPublisher& publisher, AacEncoder& encoder) {
    return Pump(queue, context, stop, publisher, encoder).run();
}

}  // namespace tarvo
