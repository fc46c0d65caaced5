/*
 * Saves a clip of the replay ring as an MP4. save_clip cuts and checks the ring, refuses a taken
 * name and mixes the sound into PCM, then write_and_publish runs write_clip_file on the part file.
 * That function adds an H.264 and an AAC track and writes video packets and 100 ms sound chunks in
 * the time order from interleave_clip, feeding ClipSoundTrack, which encodes the PCM in
 * 1,024-frame blocks. Each failure becomes a French text that names its stage.
 */
#include "engine/clip_writer.h"

#include <algorithm>
#include <cerrno>
#include <variant>

#include "base/os_error.h"
#include "bus/work_gate.h"
#include "engine/aac_encoder.h"
#include "engine/clip_cut.h"
#include "engine/clip_publish.h"
#include "engine/clip_sound.h"
#include "platform/aac_codec.h"
#include "platform/mp4_sink.h"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStageCreate = "création du fichier";
constexpr const char* kStageVideo = "piste vidéo";
constexpr const char* kStageAudio = "piste son";
constexpr const char* kStageOpen = "ouverture";
constexpr const char* kStageWrite = "écriture";
constexpr const char* kStageFinish = "finalisation";

constexpr uint64_t kSoundSliceFrames = 10 * kClipSoundRate;  // read and mixed 10 s at a time

// Also passed to write_and_publish as its stage failure, so every stage error reads alike, for
// example "Écriture du clip impossible (index : …)".
std::string write_failure(std::string_view stage, const std::string& detail) {
    return "Écriture du clip impossible (" + std::string(stage) + " : " + detail + ")";
}

// The clip's sound as 16-bit PCM: the rings are read slice by slice, each
// read under its ring's lock, so no lock is held for long and the float
// frames of the whole clip are never in memory at once.
std::vector<int16_t> clip_pcm(const ClipSource& src, int64_t first_time, uint64_t frames) {
    std::vector<int16_t> pcm;
    pcm.reserve(frames * 2);
    // The microphone is read only when it exists and its switch is on; an empty mic_frames makes
    // mix_clip_sound add silence.
    const bool mic = src.microphone && src.mic_on && src.mic_on->load();
    for (uint64_t done = 0; done < frames;) {
        const uint64_t n = std::min(kSoundSliceFrames, frames - done);
        // The start of each slice in 100-ns units, computed in 128 bits so a large frame count
        // cannot overflow: done = 480,000 gives first_time + 100,000,000, 10 s later.
        const int64_t t = first_time + static_cast<int64_t>(static_cast<__int128>(done) * 10'000'000 / kClipSoundRate);
        auto pc = src.pc_sound ? read_audio_locked(*src.pc_sound, t, n) : std::vector<StereoFrame>(n);
        std::vector<StereoFrame> mic_frames;
        if (mic) mic_frames = read_audio_locked(*src.microphone, t, n);
        auto mixed = mix_clip_sound(pc, mic_frames);
        pcm.insert(pcm.end(), mixed.begin(), mixed.end());
        done += n;
    }
    return pcm;
}

// Converts a frame index to 100-ns time: frame 48,000 is 10,000,000, one second.
int64_t sound_time(uint64_t frame) {
    return static_cast<int64_t>(static_cast<__int128>(frame) * 10'000'000 / kClipSoundRate);
}

// The AAC side of the writing: PCM goes in as it is handed over, in blocks of
// 1,024 frames, and the encoded frames go to the file's sound track.
class ClipSoundTrack {
public:
    ClipSoundTrack(AacEncoder encoder, std::span<const int16_t> pcm, int stream)
        : encoder_(std::move(encoder)), pcm_(pcm), stream_(stream) {}

    // Makes the PCM up to `frame` available and encodes every whole block of it.
    platform::Result<void> feed_until(uint64_t frame, platform::Mp4Sink& sink) {
        // Never goes past the PCM's frames (samples / 2), and a leftover under one block waits:
        // feed_until(4,800) sends four blocks, 4,096 frames, and keeps 704.
        available_ = std::min<uint64_t>(frame, pcm_.size() / 2);
        while (available_ - sent_ >= kAacBlockFrames) {
            if (auto e = send(kAacBlockFrames, sink); !e.ok()) return e.error();
        }
        return {};
    }

    // The last, shorter block and what the encoder still holds.
    platform::Result<void> finish(platform::Mp4Sink& sink) {
        // Sends all that remains, with the last block possibly shorter, then flushes the encoder
        // and writes what it still held.
        available_ = pcm_.size() / 2;
        while (sent_ < available_) {
            if (auto e = send(std::min<uint64_t>(kAacBlockFrames, available_ - sent_), sink); !e.ok()) return e.error();
        }
        if (auto e = encoder_.finish(); !e.ok()) return e.error();
        return drain(sink);
    }

private:
    platform::Result<void> send(uint64_t frames, platform::Mp4Sink& sink) {
        // The samples are interleaved stereo, so a block of frames spans twice as many samples,
        // starting at sample sent_ * 2; its time is that of its first frame.
        auto block = pcm_.subspan(sent_ * 2, frames * 2);
        if (auto e = encoder_.input(block, sound_time(sent_)); !e.ok()) return e.error();
        sent_ += frames;
        return drain(sink);
    }

    // Moves every frame the encoder has ready into the sound track; an empty optional means
    // nothing more is ready, and an error stops at once.
    platform::Result<void> drain(platform::Mp4Sink& sink) {
        for (;;) {
            auto out = encoder_.output();
            if (!out) return out.error();
            std::optional<platform::AacCodecFrame>& frame = *out;
            if (!frame) return {};
            platform::MediaSample sample{frame->data, frame->time, std::nullopt, kAacBlockDuration, true};
            if (auto e = sink.write_sample(stream_, sample); !e.ok()) return e.error();
        }
    }

    AacEncoder encoder_;
    std::span<const int16_t> pcm_;
    int stream_;
    uint64_t available_ = 0;
    uint64_t sent_ = 0;
};

// Writes the MP4 file (index at the end); the error text of the first failing step.
std::optional<std::string> write_clip_file(const fs::path& file, const ClipCut& cut, std::span<const int16_t> pcm,
                                           const ClipSource& src) {
    // The lambda reads stage by reference, so an error names the step set last before it.
    const char* stage = kStageCreate;
    auto fail = [&](const platform::PlatformError& e) { return write_failure(stage, e.text()); };

    auto created = platform::create_mp4_sink(file);
    if (!created) return fail(created.error());
    std::unique_ptr<platform::Mp4Sink> sink = std::move(*created);

    stage = kStageVideo;
    platform::MediaTrack video;
    video.kind = platform::MediaTrack::Kind::Video;
    video.codec = "h264";
    video.width = cut.width;
    video.height = cut.height;
    video.fps = src.fps;
    video.bitrate = src.bitrate;
    video.config = *cut.header;
    auto video_stream = sink->add_stream(video);
    if (!video_stream) return fail(video_stream.error());

    stage = kStageAudio;
    auto codec = platform::open_aac_codec({kClipSoundRate, 2, kClipAudioBitrate});
    if (!codec) return fail(codec.error());
    AacEncoder encoder(std::move(*codec));
    platform::MediaTrack audio;
    audio.kind = platform::MediaTrack::Kind::Audio;
    audio.codec = "aac";
    audio.sample_rate = kClipSoundRate;
    audio.channels = 2;
    audio.bitrate = kClipAudioBitrate;
    audio.config = encoder.audio_specific_config();
    auto audio_stream = sink->add_stream(audio);
    if (!audio_stream) return fail(audio_stream.error());
    ClipSoundTrack sound(std::move(encoder), pcm, *audio_stream);

    stage = kStageOpen;
    if (auto e = sink->begin_writing(); !e.ok()) return fail(e.error());

    stage = kStageWrite;
    // Video times are made relative to the first packet, so the clip starts at 0.
    const int64_t t0 = cut.packets.front().time;
    const int64_t frame_duration = clip_frame_duration(src.fps);
    std::vector<int64_t> rel(cut.packets.size());
    std::transform(cut.packets.begin(), cut.packets.end(), rel.begin(), [&](const EncodedPacket& p) { return p.time - t0; });
    // The PCM is split into 100 ms chunks, rounded up, so 3,198 samples give one chunk.
    const std::size_t chunks = (pcm.size() + kClipSoundChunkSamples - 1) / kClipSoundChunkSamples;
    std::size_t k = 0, c = 0;
    for (bool is_chunk : interleave_clip(rel, chunks)) {
        if (work_gate().stopping()) return write_failure(stage, kSaveStopped);
        if (is_chunk) {
            ++c;
            // Chunk c ends at c × 9,600 samples, which is c × 4,800 frames; feed_until caps that
            // count to the PCM.
            if (auto e = sound.feed_until(c * kClipSoundChunkSamples / 2, *sink); !e.ok()) return fail(e.error());
        } else {
            const EncodedPacket& p = cut.packets[k];
            std::span<const uint8_t> bytes;
            if (p.data) bytes = *p.data;
            const platform::MediaSample sample{bytes, rel[k], std::nullopt, frame_duration, p.keyframe};
            if (auto e = sink->write_sample(*video_stream, sample); !e.ok()) return fail(e.error());
            ++k;
        }
    }

    stage = kStageFinish;
    if (auto e = sound.finish(*sink); !e.ok()) return fail(e.error());
    if (auto e = sink->finalize(); !e.ok()) return fail(e.error());
    return std::nullopt;
}

}  // namespace

// Before each packet, every chunk whose start (c × 100 ms) lies earlier than the packet's time
// goes in; chunks left after the last packet close the order. Times {0, 333,333, 1,333,333} with
// two chunks give packet, chunk, packet, chunk, packet, where true marks a chunk.
std::vector<bool> interleave_clip(std::span<const int64_t> packet_rel_times, std::size_t chunks) {
    std::vector<bool> order;
    order.reserve(packet_rel_times.size() + chunks);
    std::size_t c = 0;
    for (int64_t rel : packet_rel_times) {
        while (c < chunks && static_cast<int64_t>(c) * kClipSoundChunkTime < rel) {
            order.push_back(true);
            ++c;
        }
        order.push_back(false);
    }
    for (; c < chunks; ++c) order.push_back(true);
    return order;
}

std::optional<std::string> save_clip(const ClipSource& src, const fs::path& path, uint32_t requested_seconds) {
    if (!src.ring) return std::string(kNoPicturesYet);
    auto cut_or_error = cut_replay_ring(*src.ring, src.clip_seconds, requested_seconds);
    if (auto* e = std::get_if<std::string>(&cut_or_error)) return *e;
    const ClipCut cut = std::move(std::get<ClipCut>(cut_or_error));
    if (auto e = check_clip_cut(cut, src.fps)) return e;

    // Checked before the sound is read: an empty reservation at path does not count as taken, but
    // another file does.
    if (name_taken(path)) return write_failure(kStageCreate, os_error_text(EEXIST));

    const int64_t first = cut.packets.front().time;
    // The sound covers the first packet's time to the last plus one frame, so audio and video end
    // together.
    const uint64_t frames = clip_sound_frames(first, cut.packets.back().time, clip_frame_duration(src.fps));
    const std::vector<int16_t> pcm = clip_pcm(src, first, frames);

    // write_and_publish calls the writer with the part path during this call, so the references to
    // cut, pcm and src stay valid.
    return write_and_publish(
        path, [&](const fs::path& part) { return write_clip_file(part, cut, pcm, src); }, write_failure);
}

}  // namespace tarvo
