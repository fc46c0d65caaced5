// Writes the last seconds of a recording session as an MP4 clip: the replay
// ring cut at a keyframe, the same span of PC sound and microphone mixed and
// encoded to AAC, the index moved to the front. The session's locks are held
// only while data is copied out, so recording goes on while the file is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/audio_ring.h"
#include "engine/replay_ring.h"

namespace tarvo {

// What the clip writer reads of a recording session.
struct ClipSource {
    uint32_t fps = 0;
    uint32_t bitrate = 0;  // bit/s
    uint32_t clip_seconds = 0;
    std::shared_ptr<ReplayRing> ring;
    std::shared_ptr<AudioRing> pc_sound;
    std::shared_ptr<AudioRing> microphone;
    std::shared_ptr<std::atomic<bool>> mic_on;
};

inline constexpr uint32_t kClipAudioBitrate = 192'000;

// Writes the clip to `path`, which must not hold a file other than the empty
// one that reserved its name (that one is replaced). The file is written as
// "{path}.part" and renamed to `path` only once complete, so a failure leaves
// no file behind. Nothing on success, else the French error text.
std::optional<std::string> save_clip(const ClipSource& source, const std::filesystem::path& path,
                                     uint32_t requested_seconds);

// The order in which packets and sound chunks go to the file: packet k is
// preceded by every chunk c with c × 100 ms < rel(k); the chunks left after
// the last packet follow it. True in the result means a chunk.
std::vector<bool> interleave_clip(std::span<const int64_t> packet_rel_times, std::size_t chunks);

}  // namespace tarvo
