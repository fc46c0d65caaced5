// The page's live preview as the capture/encode thread feeds it: at most one
// picture every 200 ms while the page asks (the page asks as often: each
// image costs its web view an allocation, a clearing and a paint of the whole
// stage), shrunk straight from the tick's picture to the page's stage width
// (at most 960 pixels; the full-size picture is never copied) and offered to
// the preview thread through a channel of capacity 1 that is never waited on.
// The preview gives way first: while the capture or the live falls behind,
// it comes at most once a second.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "engine/screen_capture.h"
#include "platform/video_frame.h"
#include "studio/preview_frame.h"
#include "studio/renderer.h"

namespace tarvo {

inline constexpr uint32_t kPreviewMaxWidth = 960;
// The narrowest preview made for a page that shows it smaller.
inline constexpr uint32_t kPreviewMinWidth = 160;
inline constexpr int64_t kPreviewCopyGap = 2'000'000;  // 200 ms in 100-ns units
// The gap while the frame loop has lately fallen behind, and how long after
// the last time it did.
inline constexpr int64_t kPreviewSlowGap = 10'000'000;   // 1 s
inline constexpr int64_t kPreviewSlowSpan = 30'000'000;  // 3 s

// What the capture/encode thread uses of the page's preview.
struct PreviewHooks {
    // Whether the page wants pictures now; empty: never.
    std::function<bool()> wanted;
    // The width in pixels at which the page shows them; 0 or empty: unknown.
    std::function<uint32_t()> shown_width;
    // Runs the preview thread on a new thread with the channel's receiving
    // end; empty: nobody receives and every frame is dropped.
    std::function<void(Receiver<PreviewFrame>)> start_thread;
    // At the end of the capture thread: the slot's image becomes none unless
    // the slot was never used.
    std::function<void()> release_slot;
};

// The size of the preview of a w × h picture shown `shown_width` pixels wide
// by the page (0: unknown): no wider than the picture, than 960 and than
// the shown width (but at least 160 wide), the height scaled alike and
// rounded down, at least 1. An image no larger than the page shows it costs
// the page the least to decode and paint.
FrameSize preview_size(uint32_t width, uint32_t height, uint32_t shown_width = 0);

// Nearest-neighbour shrink of a BGRA picture to preview_size, rounding every
// source coordinate down and leaving out the fourth byte.
PreviewFrame build_preview_frame(const platform::BgraView& source, uint32_t shown_width = 0);

// The preview state of one capture/encode thread.
struct PreviewState {
    int64_t last_copy = 0;   // capture clock of the last picture taken
    int64_t slow_until = 0;  // the preview keeps the slow gap until then
    std::optional<Sender<PreviewFrame>> channel;
};

// A state whose first copy may happen at `now`.
PreviewState make_preview_state(int64_t now);

// The preview step of one frame tick. `frame` is the capture's newest
// picture; a renderer that fails is dropped for good (and logged). `behind`:
// the frame loop is late, short of encoder input or dropping live packets;
// no preview is made in such a tick and the next ones come slower.
void preview_step(PreviewState& state, const platform::BgraView& frame, std::unique_ptr<Renderer>& renderer,
                  int64_t now, const PreviewHooks& hooks, const std::function<void(std::string_view)>& log,
                  bool behind = false);

// Closes the channel (the preview thread then ends by itself).
void close_preview(PreviewState& state);

}  // namespace tarvo
