// An MP4 file reader for compressed samples: the first video track and the
// first audio track, each read sample by sample in decode order, with a seek
// to the video keyframe at or before a time. Times are 100-ns units.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/result.h"
#include "platform/media_track.h"

namespace tarvo::platform {

class Mp4Source {
public:
    virtual ~Mp4Source() = default;
    // The format of the file's first track of that kind; nothing when there is none.
    virtual std::optional<MediaTrack> track(MediaTrack::Kind kind) const = 0;
    // Leaves the audio track out: reads give only video.
    virtual void drop_audio() = 0;
    // The next reads start at the video keyframe at or before `time`, and the
    // audio at or before that keyframe's time.
    virtual Result<void> seek(int64_t time) = 0;
    // The track's next sample, or nothing at the end of the track.
    virtual Result<std::optional<OwnedSample>> read_sample(MediaTrack::Kind kind) = 0;
};

Result<std::unique_ptr<Mp4Source>> open_mp4_source(const std::filesystem::path& path);

}  // namespace tarvo::platform
