// The command-line scene test: the live scene rendered without a game, a
// webcam, a stream or a signed-in user. Fixed demo data go into the chat,
// channel and overlay stores; every scene kind is drawn in both themes (the
// in-game kind at its three sizes) at 1920 × 1080 and written as PNG files,
// followed by a one-line report.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "chat/chat_state.h"
#include "platform/result.h"
#include "studio/scene.h"

namespace tarvo {

inline constexpr uint32_t kSceneTestWidth = 1920;
inline constexpr uint32_t kSceneTestHeight = 1080;
inline constexpr uint32_t kSceneTestCamWidth = 640;
inline constexpr uint32_t kSceneTestCamHeight = 360;

// Writes 8-bit RGB rows (top down, packed) as a PNG file.
using PngFileWriter = std::function<platform::Result<void>(const std::filesystem::path&, uint32_t width,
                                                           uint32_t height, std::span<const uint8_t> rgb)>;

struct SceneTestRender {
    const char* theme;
    const char* kind;
    const char* size;
    std::string file_name() const;  // "scene-{theme}-{kind}-{size}.png"
};

// The twelve renders in their order.
std::span<const SceneTestRender> scene_test_renders();

// The generated game picture: 1920 × 1080 blue-green-red-alpha, a sky over
// noisy ground.
std::vector<uint8_t> synthetic_landscape();

// The generated webcam picture: 640 × 360 blue-green-red-alpha, a person
// before a dark background.
std::vector<uint8_t> synthetic_webcam();

// The six demo chat lines, received at `now`.
std::vector<ChatMessage> demo_chat_messages(std::chrono::nanoseconds now);

// The Scene of one render, with the countdown 462 s after `unix_now`.
Scene scene_test_scene(const SceneTestRender& render, int64_t unix_now);

// Runs the test: images and "scenetest.txt" ("ok" or "échec : …") go into
// `folder`, which must exist. A picture path that names no regular file
// gives the generated landscape. The user's scene.json is the same
// afterwards, whatever happened.
void scene_selftest(const std::filesystem::path& picture, const std::filesystem::path& folder,
                    const PngFileWriter& write_png);

}  // namespace tarvo
