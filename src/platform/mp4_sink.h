// An MP4 file writer for compressed tracks: streams are added, writing
// begins, samples go in with their times, and finalize writes the index (at
// the end of the file: the caller moves it to the front). Samples of the
// streams may come in any interleaving; the writer orders them by time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/media_error.h"
#include "platform/media_track.h"

namespace tarvo::platform {

class Mp4Sink {
public:
    virtual ~Mp4Sink() = default;
    // A new track; `index` names it for write_sample.
    virtual std::optional<MediaError> add_stream(const MediaTrack& track, int& index) = 0;
    // After the last add_stream: writes the file's head.
    virtual std::optional<MediaError> begin_writing() = 0;
    virtual std::optional<MediaError> write_sample(int index, const MediaSample& sample) = 0;
    // Writes what is still buffered and the index, and closes the file.
    virtual std::optional<MediaError> finalize() = 0;
};

// Creates (or truncates) the file at `path` for writing.
std::optional<MediaError> create_mp4_sink(const std::filesystem::path& path, std::unique_ptr<Mp4Sink>& sink);

}  // namespace tarvo::platform
