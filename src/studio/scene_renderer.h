// The live scene's renderer: draws the scene of the current Scene (widgets,
// chat panel, alerts, kill feed, full-frame cards) and the user's image
// layers over a captured picture, on an image surface of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/chat_state.h"
#include "studio/channel_info.h"
#include "studio/layers.h"
#include "studio/live_overlay.h"
#include "studio/renderer.h"
#include "studio/scene.h"
#include "studio/webcam_source.h"

namespace tarvo {

// Where the renderer reads the scene and its data. The defaults are the
// process's own stores and clocks.
struct SceneSources {
    std::function<Scene()> scene;
    std::function<std::pair<uint64_t, std::vector<Layer>>()> layers;
    std::function<std::filesystem::path()> overlays;
    std::function<std::optional<ShownAlert>()> alert;
    std::function<std::vector<FeedLine>()> feed;
    std::function<ChannelInfo()> channel;
    std::function<std::vector<ChatMessage>(std::size_t)> chat;
    // Monotonic time (the clock of the chat lines' `received`).
    std::function<std::chrono::nanoseconds()> now;
    // Whole UNIX seconds.
    std::function<int64_t()> unix_now;
    WebcamStarter start_webcam;
    std::function<void(std::string_view)> log;
};

// The process's stores, the steady clock, the system clock, the webcam thread, the log.
SceneSources process_scene_sources();

// The streaming service's channel address that the cards' footer shows.
inline constexpr std::string_view kChannelDomain = "twitch.tv";

platform::Result<std::unique_ptr<Renderer>> create_scene_renderer(SceneSources sources);

// The factory that capture threads use: a renderer over the process's stores.
RendererFactory scene_renderer_factory();

}  // namespace tarvo
