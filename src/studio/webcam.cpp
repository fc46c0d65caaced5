/*
 * Captures a webcam for the live scene. webcam_thread opens the device through the given opener,
 * asks for the format choose_native_format ranks highest, and starts it. It then loops: each read
 * picture is copied and swapped into the shared slot under its mutex, until stop is raised or the
 * device fails or ends, and `ended` is raised last on every path. cams_message and
 * webcam_list_thread turn a device listing into the page's "cams" message.
 */
#include "studio/webcam.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/log.h"

namespace tarvo {

namespace {

using platform::WebcamFormat;
namespace wr = platform::webcam_read;

// Compared part by part; false ranks below true.
using FormatKey = std::tuple<bool, bool, bool, int64_t, bool>;

// The tuple is compared part by part, and a zero denominator counts as 1. At 30/1 fps, 1280 × 720
// Motion JPEG gives {true, true, true, −240, false}, while 640 × 480 uncompressed gives {true,
// true, true, 0, true} and wins.
FormatKey format_key(const WebcamFormat& f) {
    const double den = f.rate_den == 0 ? 1.0 : static_cast<double>(f.rate_den);
    const double rate = static_cast<double>(f.rate_num) / den;
    return {rate >= 29.0, f.height >= 360, f.width <= 1920, -std::llabs(static_cast<int64_t>(f.height) - 480), !f.mjpg};
}

// Copies a picture into `pixels` as top-down rows of width × 4 bytes. A
// picture whose buffer is shorter than its rows say is refused.
bool copy_picture(const wr::Picture& p, std::vector<uint8_t>& pixels) {
    if (!p.data || p.width == 0 || p.height == 0) return false;
    const std::size_t row = static_cast<std::size_t>(p.width) * 4;
    // The length test after this one checks length ≥ row before subtracting and then divides, so
    // neither an unsigned underflow nor an overflowing (height − 1) × stride gets through. Width
    // 2, stride 8, height 3 gives row 8: length 24 passes, since (24 − 8) / 8 = 2, and length 23
    // gives 1 and is refused.
    if (p.stride < row) return false;
    // The last row must end within the buffer: (height − 1) × stride + row ≤ length.
    if (p.length < row || p.height - 1 > (p.length - row) / p.stride) return false;
    const std::size_t size = row * p.height;
    // The buffer is resized only when the size changes, so a buffer handed back from the slot
    // keeps its allocation.
    if (pixels.size() != size) pixels.resize(size);
    for (uint32_t i = 0; i < p.height; ++i) {
        const uint32_t from = p.bottom_up ? p.height - 1 - i : i;
        std::memcpy(pixels.data() + i * row, p.data + static_cast<std::size_t>(from) * p.stride, row);
    }
    return true;
}

}  // namespace

std::optional<std::size_t> choose_native_format(std::span<const WebcamFormat> formats) {
    std::optional<std::size_t> best;
    FormatKey best_key{};
    for (std::size_t i = 0; i < formats.size(); ++i) {
        const FormatKey key = format_key(formats[i]);
        if (!best || key > best_key) {
            best = i;
            best_key = key;
        }
    }
    return best;
}

void webcam_thread(std::string link, std::shared_ptr<std::atomic<bool>> ended, std::shared_ptr<std::atomic<bool>> stop,
                   std::shared_ptr<WebcamFrameSlot> slot, const WebcamOpener& open, std::chrono::milliseconds wait) {
    // The body runs in a lambda so that each early return still reaches the raise of `ended`
    // below.
    [&] {
        auto opened = open(link);
        if (!opened) {
            write_log("Webcam indisponible (" + opened.error().text() + ")");
            return;
        }
        platform::WebcamDevice& device = *opened.value();
        const std::vector<WebcamFormat> formats = device.native_formats();
        if (auto chosen = choose_native_format(formats)) (void)device.set_format(formats[*chosen]);
        auto started = device.start();
        if (!started) {
            write_log("Webcam indisponible (" + started.error().text() + ")");
            return;
        }
        write_log("Webcam ouverte : " + std::to_string(started->width) + "x" + std::to_string(started->height) +
                  (started->top_down ? ", haut en bas" : ""));

        std::vector<uint8_t> working;
        uint64_t counter = 0;
        while (!stop->load()) {
            platform::WebcamRead read = device.read(wait);
            if (auto* failed = std::get_if<wr::Failed>(&read)) {
                write_log("Webcam coupée (" + failed->error.text() + ")");
                return;
            }
            if (std::holds_alternative<wr::Ended>(read)) {
                write_log("Webcam débranchée");
                return;
            }
            auto* picture = std::get_if<wr::Picture>(&read);
            // Nothing yet, or a picture that cannot be read whole: skipped.
            if (!picture || !copy_picture(*picture, working)) continue;
            std::lock_guard lock(slot->mutex);
            // The slot's previous pixel vector comes back as the next working buffer, so steady
            // capture swaps two buffers instead of allocating one per picture. The pre-increment
            // of `counter` makes the first frame number 1.
            std::optional<WebcamFrame> previous = std::move(slot->frame);
            slot->frame = WebcamFrame{std::move(working), ++counter, picture->width, picture->height};
            working = previous ? std::move(previous->pixels) : std::vector<uint8_t>();
        }
    }();
    ended->store(true);
}

void start_webcam_thread(WebcamShare share) {
    std::thread(
        [share = std::move(share)] {
            webcam_thread(share.link, share.ended, share.stop, share.slot);
        })
        .detach();
}

nlohmann::json cams_message(std::span<const platform::WebcamInfo> devices) {
    nlohmann::json cams = nlohmann::json::array();
    for (const auto& d : devices) {
        if (d.link.empty()) continue;
        cams.push_back({{"name", d.name.empty() ? "Webcam" : d.name}, {"link", d.link}});
    }
    return {{"type", "cams"}, {"cams", std::move(cams)}};
}

void webcam_list_thread(EventProxyPtr proxy, const WebcamLister& list) {
    auto devices = list();
    const std::vector<platform::WebcamInfo> none;
    // `none` stands in for a failed listing and gives an empty "cams" list; without a proxy
    // nothing is posted.
    const nlohmann::json message = cams_message(devices ? std::span<const platform::WebcamInfo>(devices.value()) : none);
    if (proxy) (void)proxy->post(ev::PageRaw{message});
}

}  // namespace tarvo
