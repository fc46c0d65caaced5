// A media file's container and video stream as libavformat sees them through
// the open descriptor, and a path's kind and owner from lstat.
extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string_view>

#include "platform/video_file.h"
#include "platform/linux/av_error.h"
#include "platform/linux/av_handles.h"
#include "platform/linux/av_log_route.h"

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

// Reads through the open descriptor: libavformat is given an I/O context of
// our own whose reads and seeks work on the descriptor with pread, so the
// content probed is the file that was opened and checked.
struct DescriptorReader {
    const OpenedFile* file;
    uint64_t position = 0;
};

int read_descriptor(void* opaque, uint8_t* buffer, int size) {
    auto* r = static_cast<DescriptorReader*>(opaque);
    auto got = r->file->read_at(r->position, std::span<char>(reinterpret_cast<char*>(buffer), static_cast<size_t>(size)));
    if (!got) return AVERROR(EIO);
    if (*got == 0) return AVERROR_EOF;
    r->position += *got;
    return static_cast<int>(*got);
}

int64_t seek_descriptor(void* opaque, int64_t offset, int whence) {
    auto* r = static_cast<DescriptorReader*>(opaque);
    const auto id = r->file->state();
    if (!id) return AVERROR(EIO);
    const auto size = static_cast<int64_t>(id->size);
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return size;
        case SEEK_SET:
            break;
        case SEEK_CUR:
            offset += static_cast<int64_t>(r->position);
            break;
        case SEEK_END:
            offset += size;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    r->position = static_cast<uint64_t>(offset);
    return offset;
}

struct IoContextFree {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

// The only demuxers tried: the two containers a replay may come in.
constexpr const char* kVideoFormats = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm";
constexpr int kIoBuffer = 64 * 1024;

}  // namespace

Result<VideoContainer> probe_video_file(const OpenedFile& file) {
    route_av_log();
    DescriptorReader reader{&file};
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    if (!buffer) return av_error(AVERROR(ENOMEM));
    std::unique_ptr<AVIOContext, IoContextFree> io(
        avio_alloc_context(buffer, kIoBuffer, 0, &reader, read_descriptor, nullptr, seek_descriptor));
    if (!io) {
        ::av_free(buffer);
        return av_error(AVERROR(ENOMEM));
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return av_error(AVERROR(ENOMEM));
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->format_whitelist = av_strdup(kVideoFormats);
    // On failure the call frees the context itself.
    int r = avformat_open_input(&raw, nullptr, nullptr, nullptr);
    if (r < 0) return av_error(r);
    const AvInputPtr fmt(raw);
    r = avformat_find_stream_info(fmt.get(), nullptr);
    if (r < 0) return av_error(r);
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
