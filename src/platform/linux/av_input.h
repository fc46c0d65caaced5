// Opening a media file with libavformat's demuxer.
#pragma once

#include <filesystem>
#include <string>

#include "platform/linux/av_error.h"
#include "platform/linux/av_handles.h"

namespace tarvo::platform {

// Opens the file at `path` (never read as a URL of another protocol) and
// reads its streams' information.
inline Result<AvInputPtr> open_av_input(const std::filesystem::path& path) {
    const std::string url = "file:" + path.string();
    AvInputPtr fmt;
    int r = avformat_open_input(av_out(fmt), url.c_str(), nullptr, nullptr);
    if (r < 0) return av_error(r);
    r = avformat_find_stream_info(fmt.get(), nullptr);
    if (r < 0) return av_error(r);
    return fmt;
}

}  // namespace tarvo::platform
