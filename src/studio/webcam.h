// Webcam capture: one thread per opened device publishes its pictures into
// the session's shared slot until it is asked to stop or the device fails or
// goes away; a one-shot thread lists the devices for the page.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "bus/event_proxy.h"
#include "platform/webcam_device.h"
#include "studio/webcam_source.h"

namespace tarvo {

// The native format to ask for: the greatest key (frame rate of at least 29,
// height of at least 360, width of at most 1920, nearness of the height to
// 480, not Motion JPEG), the earliest among equals; nothing for no format.
std::optional<std::size_t> choose_native_format(std::span<const platform::WebcamFormat> formats);

using WebcamOpener = std::function<platform::Result<platform::WebcamDevicePtr>(const std::string& link)>;

// Thread body: opens the device at `link`, publishes its pictures into
// `slot` (frame numbers from 1) and raises `ended` whenever it ends. Reads
// wait at most `wait`, so a stop is seen while the camera is silent.
void webcam_thread(std::string link, std::shared_ptr<std::atomic<bool>> ended, std::shared_ptr<std::atomic<bool>> stop,
                   std::shared_ptr<WebcamFrameSlot> slot, const WebcamOpener& open = platform::open_webcam,
                   std::chrono::milliseconds wait = std::chrono::milliseconds(200));

// The renderer's starter: webcam_thread on a detached thread of its own.
void start_webcam_thread(WebcamShare share);

// The page's "cams" message for a device list: devices without a link left
// out, an empty or missing name shown as "Webcam".
nlohmann::json cams_message(std::span<const platform::WebcamInfo> devices);

using WebcamLister = std::function<platform::Result<std::vector<platform::WebcamInfo>>()>;

// Thread body: lists the devices and posts the "cams" message to the page
// (an empty list when the listing fails).
void webcam_list_thread(EventProxyPtr proxy, const WebcamLister& list = platform::list_webcams);

}  // namespace tarvo
