// A media file's container and video stream as libavformat sees them, and
// the file's kind and owner from lstat.
extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/video_file.h"
#include "platform/linux/av_error.h"
#include "platform/linux/av_handles.h"
#include "platform/linux/av_input.h"

namespace tarvo::platform {

namespace {

// libavformat names a demuxer by a comma-separated list of the formats it reads.
bool names(const char* list, std::string_view format) {
    std::string_view rest = list ? list : "";
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        if (rest.substr(0, comma) == format) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

Result<VideoContainer> probe_video_file(const std::filesystem::path& path) {
    route_av_log();
    auto opened = open_av_input(path);
    if (!opened) return opened.error();
    const AvInputPtr fmt = std::move(*opened);
    VideoContainer container;
    if (names(fmt->iformat->name, "mp4")) container = VideoContainer::Mp4;
    else if (names(fmt->iformat->name, "matroska")) container = VideoContainer::Matroska;
    else return av_error(AVERROR_INVALIDDATA);
    const int track = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (track < 0) return av_error(track);
    return container;
}

bool own_regular_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace tarvo::platform
