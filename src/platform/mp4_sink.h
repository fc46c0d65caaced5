// An MP4 file writer for compressed tracks: streams are added, writing
// begins, samples go in with their times, and finalize writes the index (at
// the end of the file: the caller moves it to the front). Samples of the
// streams may come in any interleaving; the writer orders them by time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/result.h"
#include "platform/media_track.h"

namespace tarvo::platform {

class Mp4Sink {
public:
    virtual ~Mp4Sink() = default;
    // A new track; the index it gives names it for write_sample.
    virtual Result<int> add_stream(const MediaTrack& track) = 0;
    // After the last add_stream: writes the file's head.
    virtual Result<void> begin_writing() = 0;
    virtual Result<void> write_sample(int index, const MediaSample& sample) = 0;
    // Writes what is still buffered and the index, and closes the file.
    virtual Result<void> finalize() = 0;
};

// Creates (or truncates) the file at `path` for writing.
Result<std::unique_ptr<Mp4Sink>> create_mp4_sink(const std::filesystem::path& path);

}  // namespace tarvo::platform
