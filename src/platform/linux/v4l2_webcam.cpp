// Webcams through V4L2: devices found as /dev/video*, opened by a stable
// /dev/v4l/by-id link when one exists; YUYV and Motion JPEG pictures are
// converted to blue-green-red-x here.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/jpeg_codec.h"
#include "platform/webcam_device.h"

namespace tarvo::platform {

namespace fs = std::filesystem;

namespace {

// Pairs the errno code with its strerror text.
PlatformError errno_error(int code) { return PlatformError{static_cast<uint32_t>(code), std::strerror(code)}; }

// Retries a call cut short by a signal, so callers see -1 only for a real failure, with errno
// still set.
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do r = ::ioctl(fd, request, arg);
    while (r == -1 && errno == EINTR);
    return r;
}

// Only these two pixel forms are converted. native_formats lists only them, and start asks the
// driver for YUYV when the current form is neither.
bool convertible(uint32_t fourcc) { return fourcc == V4L2_PIX_FMT_YUYV || fourcc == V4L2_PIX_FMT_MJPEG; }

uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// BT.601 limited range, two pixels per four bytes.
void yuyv_to_bgrx(const uint8_t* in, std::size_t in_stride, uint32_t width, uint32_t height, uint8_t* out) {
    // Input rows start in_stride bytes apart, which allows for a driver's row padding. Output rows
    // are packed, width*4 bytes each.
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* s = in + y * in_stride;
        uint8_t* d = out + static_cast<std::size_t>(y) * width * 4;
        for (uint32_t x = 0; x < width; x += 2, s += 4) {
            // Each four-byte group Y0 U Y1 V shares one U and one V between its two pixels, both
            // centred on 128.
            const int u = s[1] - 128, v = s[3] - 128;
            // For an odd width, the second pixel of the last group is skipped.
            for (int k = 0; k < 2 && x + k < width; ++k) {
                // Example: Y=235 gives c=298*219=65262, and (65262+128)>>8=255, so full white.
                // Y=16 gives c=0, black.
                const int c = 298 * (s[k * 2] - 16);
                d[0] = clamp8((c + 516 * u + 128) >> 8);
                d[1] = clamp8((c - 100 * u - 208 * v + 128) >> 8);
                d[2] = clamp8((c + 409 * v + 128) >> 8);
                // The fourth byte of every output pixel is set to 255.
                d[3] = 255;
                d += 4;
            }
        }
    }
}

// MAP_FAILED marks a slot that was never mapped, so the destructor unmaps only real mappings.
struct Mapped {
    void* start = MAP_FAILED;
    std::size_t length = 0;
};

// Owns the opened device descriptor. native_formats and set_format may be called before start.
// start maps the buffers and begins streaming. read then takes one filled buffer at a time,
// converts it into out_ and gives it back to the driver.
class V4l2Webcam final : public WebcamDevice {
public:
    explicit V4l2Webcam(int fd) : fd_(fd) {}
    // Streaming is stopped before the buffers are unmapped and the descriptor is closed. This also
    // cleans up after a start that failed partway.
    ~V4l2Webcam() override {
        if (streaming_) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd_, VIDIOC_STREAMOFF, &type);
        }
        for (Mapped& m : buffers_)
            if (m.start != MAP_FAILED) ::munmap(m.start, m.length);
        ::close(fd_);
    }

    std::vector<WebcamFormat> native_formats() override {
        std::vector<WebcamFormat> out;
        // Formats are enumerated by index until the driver refuses one, which ends the list.
        for (uint32_t i = 0;; ++i) {
            v4l2_fmtdesc desc{};
            desc.index = i;
            desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (xioctl(fd_, VIDIOC_ENUM_FMT, &desc) != 0) break;
            if (!convertible(desc.pixelformat)) continue;
            for (uint32_t j = 0;; ++j) {
                v4l2_frmsizeenum size{};
                size.index = j;
                size.pixel_format = desc.pixelformat;
                if (xioctl(fd_, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
                uint32_t w, h;
                if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                    w = size.discrete.width;
                    h = size.discrete.height;
                } else {
                    // For a stepwise or continuous range, only its largest size is offered.
                    w = size.stepwise.max_width;
                    h = size.stepwise.max_height;
                }
                add_rates(out, desc.pixelformat, w, h);
                // A range is reported once, at index 0, so asking for more would only end the
                // loop.
                if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
            }
        }
        return out;
    }

    Result<void> set_format(const WebcamFormat& f) override {
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = f.width;
        fmt.fmt.pix.height = f.height;
        // The driver may adjust the size or the form. start reads back what was actually set.
        fmt.fmt.pix.pixelformat = f.fourcc;
        fmt.fmt.pix.field = V4L2_FIELD_ANY;
        if (xioctl(fd_, VIDIOC_S_FMT, &fmt) != 0) return errno_error(errno);
        // A rate of 0 frames per second, as add_rates records when the driver lists none, leaves
        // the rate to the driver.
        if (f.rate_num > 0) {
            v4l2_streamparm parm{};
            parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            // A rate of num/den frames per second is a frame time of den/num seconds. For example,
            // 30/1 becomes 1/30 s. A denominator of 0 is taken as 1. A refused S_PARM is ignored,
            // and the driver's rate stays.
            parm.parm.capture.timeperframe.numerator = f.rate_den == 0 ? 1 : f.rate_den;
            parm.parm.capture.timeperframe.denominator = f.rate_num;
            (void)xioctl(fd_, VIDIOC_S_PARM, &parm);
        }
        return {};
    }

    Result<WebcamOutput> start() override {
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_G_FMT, &fmt) != 0) return errno_error(errno);
        if (!convertible(fmt.fmt.pix.pixelformat)) {
            // Ask the driver for a form this side converts.
            fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
            if (xioctl(fd_, VIDIOC_S_FMT, &fmt) != 0 || !convertible(fmt.fmt.pix.pixelformat))
                return PlatformError{static_cast<uint32_t>(EINVAL), "format d'image non pris en charge"};
        }
        fourcc_ = fmt.fmt.pix.pixelformat;
        width_ = fmt.fmt.pix.width;
        height_ = fmt.fmt.pix.height;
        // YUYV needs two bytes a pixel. A zero or short bytesperline is raised to width*2: width
        // 640 with bytesperline 0 gives 1280, while a padded 1344 stays 1344. Motion JPEG does not
        // use it.
        in_stride_ = std::max<std::size_t>(fmt.fmt.pix.bytesperline, std::size_t{width_} * 2);
        if (width_ == 0 || height_ == 0) return PlatformError{static_cast<uint32_t>(EINVAL), "taille d'image nulle"};

        v4l2_requestbuffers req{};
        // The driver may grant a different count and writes it back into req.count.
        req.count = 4;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_REQBUFS, &req) != 0) return errno_error(errno);
        if (req.count == 0) return PlatformError{static_cast<uint32_t>(ENOMEM), "aucun tampon vidéo"};
        // Slots are sized before mapping, so an early return leaves unmapped slots for the
        // destructor to skip and mapped ones for it to release.
        buffers_.resize(req.count);
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer buf{};
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            buf.index = i;
            if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) != 0) return errno_error(errno);
            buffers_[i].length = buf.length;
            buffers_[i].start = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
            if (buffers_[i].start == MAP_FAILED) return errno_error(errno);
            // Queuing each buffer hands it to the driver to fill before streaming begins.
            if (xioctl(fd_, VIDIOC_QBUF, &buf) != 0) return errno_error(errno);
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) return errno_error(errno);
        // Set only after STREAMON succeeds, so the destructor stops only a stream that started.
        streaming_ = true;
        // Four bytes a pixel; for example, 640x480 needs 1228800 bytes.
        out_.resize(std::size_t{width_} * height_ * 4);
        return WebcamOutput{width_, height_, true};
    }

    WebcamRead read(std::chrono::milliseconds wait) override {
        pollfd p{fd_, POLLIN, 0};
        // The descriptor is non-blocking, so waiting happens here, up to wait milliseconds.
        const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
        // A signal during the wait counts as no picture, not a failure.
        if (ready < 0) return errno == EINTR ? WebcamRead{webcam_read::Nothing{}} : WebcamRead{webcam_read::Failed{errno_error(errno)}};
        if (ready == 0) return webcam_read::Nothing{};
        // Error, hang-up or an invalid descriptor all mean the camera is gone.
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return webcam_read::Ended{};
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_DQBUF, &buf) != 0) {
            // No filled buffer ready despite the poll is not an error.
            if (errno == EAGAIN) return webcam_read::Nothing{};
            if (errno == ENODEV) return webcam_read::Ended{};
            return webcam_read::Failed{errno_error(errno)};
        }
        bool converted = false;
        // A buffer index outside the mapped slots, or one the driver flagged as damaged, is not
        // read but still given back.
        if (buf.index < buffers_.size() && !(buf.flags & V4L2_BUF_FLAG_ERROR)) {
            const auto* data = static_cast<const uint8_t*>(buffers_[buf.index].start);
            // bytesused is capped at the mapped length, so no read goes past the mapping.
            const std::size_t used = std::min<std::size_t>(buf.bytesused, buffers_[buf.index].length);
            if (fourcc_ == V4L2_PIX_FMT_YUYV) {
                // A short picture is dropped, never read past its end.
                if (used >= in_stride_ * (height_ - 1) + std::size_t{width_} * 2) {
                    yuyv_to_bgrx(data, in_stride_, width_, height_, out_.data());
                    converted = true;
                }
            } else {
                converted = decode_jpeg_bgrx(std::span(data, used), width_, height_, out_.data()).ok();
            }
        }
        // The buffer is queued again even when its picture was dropped, so the driver does not run
        // out of buffers. Other errors when requeuing are ignored.
        if (xioctl(fd_, VIDIOC_QBUF, &buf) != 0 && errno == ENODEV) return webcam_read::Ended{};
        if (!converted) return webcam_read::Nothing{};
        // The picture points into out_ and stays valid only until the next read overwrites it.
        return webcam_read::Picture{out_.data(), out_.size(), std::size_t{width_} * 4, width_, height_, false};
    }

private:
    // Adds one entry for each frame interval the driver lists for this form and size.
    void add_rates(std::vector<WebcamFormat>& out, uint32_t fourcc, uint32_t w, uint32_t h) {
        bool any = false;
        for (uint32_t k = 0;; ++k) {
            v4l2_frmivalenum ival{};
            ival.index = k;
            ival.pixel_format = fourcc;
            ival.width = w;
            ival.height = h;
            if (xioctl(fd_, VIDIOC_ENUM_FRAMEINTERVALS, &ival) != 0) break;
            // An interval of n/d seconds is d/n frames a second; for a range, its fastest end.
            const v4l2_fract t = ival.type == V4L2_FRMIVAL_TYPE_DISCRETE ? ival.discrete : ival.stepwise.min;
            // The interval's denominator and numerator become the rate's numerator and
            // denominator. An interval of 1/30 s is stored as 30/1 frames per second.
            out.push_back({fourcc, w, h, t.denominator, t.numerator, fourcc == V4L2_PIX_FMT_MJPEG});
            any = true;
            // A range is reported once, at index 0.
            if (ival.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
        }
        // When no interval is listed, the size is still offered, with rate 0/0.
        if (!any) out.push_back({fourcc, w, h, 0, 0, fourcc == V4L2_PIX_FMT_MJPEG});
    }

    int fd_;
    bool streaming_ = false;
    std::vector<Mapped> buffers_;
    std::vector<uint8_t> out_;
    uint32_t fourcc_ = 0, width_ = 0, height_ = 0;
    std::size_t in_stride_ = 0;
};

bool is_capture_device(int fd, std::string* name) {
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) return false;
    // When the driver sets V4L2_CAP_DEVICE_CAPS, device_caps describes this node alone rather than
    // the whole device.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    // Both capture and streaming are required, since start uses mapped streaming buffers.
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING)) return false;
    // The card name may fill its array without a terminating NUL, hence strnlen with the array
    // size.
    if (name) name->assign(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
    return true;
}

// The /dev/v4l/by-id link of a device node, else the node itself.
std::string stable_link(const fs::path& node) {
    std::error_code ec;
    // With no by-id folder, the error leaves the loop empty and the node itself is returned.
    for (const auto& entry : fs::directory_iterator("/dev/v4l/by-id", ec)) {
        std::error_code e2;
        // equivalent resolves the link and compares it with the node. A comparison error counts as
        // no match.
        if (fs::equivalent(entry.path(), node, e2)) return entry.path().string();
    }
    return node.string();
}

}  // namespace

// Accepts any path, such as a by-id link from list_webcams or a /dev/video node.
Result<WebcamDevicePtr> open_webcam(const std::string& link) {
    if (link.empty()) return errno_error(ENOENT);
    // O_NONBLOCK makes DQBUF return EAGAIN instead of blocking; read does its waiting in poll.
    const int fd = ::open(link.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno_error(errno);
    // A node that cannot capture is closed here, so no descriptor leaks.
    if (!is_capture_device(fd, nullptr)) {
        ::close(fd);
        return PlatformError{static_cast<uint32_t>(ENODEV), "pas une caméra"};
    }
    return WebcamDevicePtr(std::make_unique<V4l2Webcam>(fd));
}

Result<std::vector<WebcamInfo>> list_webcams() {
    std::vector<std::pair<int, fs::path>> nodes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("video")) continue;
        const std::string digits = name.substr(5);
        // Only names of "video" followed by digits only, such as video0 or video12, are taken.
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        nodes.emplace_back(std::atoi(digits.c_str()), entry.path());
    }
    // An iteration error is reported only when it stopped the scan of /dev.
    if (ec) return errno_error(ec.value());
    // Pairs sort by number first, so video2 comes before video10.
    std::sort(nodes.begin(), nodes.end());
    std::vector<WebcamInfo> out;
    for (const auto& [number, node] : nodes) {
        const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        // A node that cannot be opened is skipped.
        if (fd < 0) continue;
        std::string card;
        const bool capture = is_capture_device(fd, &card);
        ::close(fd);
        // Nodes that do not capture, such as metadata nodes, are left out.
        if (capture) out.push_back({card, stable_link(node)});
    }
    return out;
}

}  // namespace tarvo::platform
