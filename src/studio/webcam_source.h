// The webcam picture of the live scene as the renderer sees it: a thread per
// opened device publishes its latest picture into a shared slot until it is
// asked to stop or the device goes away. The renderer starts, keeps and drops
// such threads; the capture itself lives behind the starter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// One picture: width × height pixels of blue, green, red and an unused byte,
// rows top to bottom without padding.
struct WebcamFrame {
    std::vector<uint8_t> pixels;
    uint64_t frame_number = 0;  // 1 for a thread's first picture, +1 for each next one
    uint32_t width = 0;
    uint32_t height = 0;
};

struct WebcamFrameSlot {
    std::mutex mutex;
    std::optional<WebcamFrame> frame;
};

// What a running webcam thread shares with its owner. Only the owner raises
// `stop`; only the thread raises `ended`; neither is ever lowered.
struct WebcamShare {
    std::string link;
    std::shared_ptr<WebcamFrameSlot> slot = std::make_shared<WebcamFrameSlot>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// Starts the capture thread of one device (detached; it runs out on its own
// shares once stopped).
using WebcamStarter = std::function<void(WebcamShare share)>;

// The starter of a build without webcam capture: the thread never delivers a
// picture, so the scene shows its "Webcam…" placeholder.
void no_webcam(WebcamShare share);

// The owner's end of a session: raises stop and lets go, without waiting.
inline void stop_webcam_session(std::optional<WebcamShare>& session) {
    if (!session) return;
    session->stop->store(true);
    session.reset();
}

}  // namespace tarvo
