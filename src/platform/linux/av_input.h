// Opening a media file with libavformat's demuxer.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/av_error.h"

namespace tarvo::platform {

// Opens the file at `path` (never read as a URL of another protocol) into
// `fmt` and reads its streams' information. The caller closes `fmt`, also
// after a failure.
inline Result<void> open_av_input(const std::filesystem::path& path, AVFormatContext*& fmt) {
    const std::string url = "file:" + path.string();
    int r = avformat_open_input(&fmt, url.c_str(), nullptr, nullptr);
    if (r < 0) return av_error(r);
    r = avformat_find_stream_info(fmt, nullptr);
    if (r < 0) return av_error(r);
    return {};
}

}  // namespace tarvo::platform
