/*
 * Shrinks the capture's newest BGRA picture into a small three-byte-per-pixel preview and hands it
 * to a preview thread, at most once per gap. preview_step decides each tick whether a copy is due
 * and, if a renderer is set, composes through it first. build_preview_frame then samples the
 * picture at the size preview_size gives, and offer passes the result through a capacity-1 channel
 * that it creates on first use. PreviewState carries the last copy time, the slow-mode deadline
 * and the sender from tick to tick; close_preview drops the sender.
 */
#include "engine/preview_frames.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tarvo {

FrameSize preview_size(uint32_t width, uint32_t height, uint32_t shown_width) {
    // A shown width of 0 means unknown and gives 960; any other is clamped to 160..960. Example: a
    // 1920 × 1080 picture shown 500 wide gives w 500 and h 500·1080/1920 = 281.25, rounded down to
    // 281.
    const uint32_t widest = shown_width == 0 ? kPreviewMaxWidth : std::clamp(shown_width, kPreviewMinWidth, kPreviewMaxWidth);
    uint32_t w = std::min(width, widest);
    // The product is taken in 64 bits so it cannot overflow, and the divisor is at least 1. A zero
    // width gives w 0 and h 0, which is then raised to 1.
    uint64_t h = uint64_t{w} * height / std::max<uint32_t>(width, 1);
    return {w, static_cast<uint32_t>(std::max<uint64_t>(h, 1))};
}

PreviewFrame build_preview_frame(const platform::BgraView& source, uint32_t shown_width) {
    const uint32_t W = source.width, H = source.height;
    const FrameSize size = preview_size(W, H, shown_width);
    PreviewFrame frame;
    frame.width = size.width;
    frame.height = size.height;
    // An empty or missing source still yields a frame of the computed size, filled with zeros.
    if (W == 0 || H == 0 || !source.pixels) {
        frame.pixels.assign(size_t{size.width} * size.height * 3, 0);
        return frame;
    }
    std::vector<size_t> columns(size.width);
    // Source column byte offsets are worked out once per frame (×4 bytes per BGRA pixel), rounding
    // down so the last one stays inside the row: W 1920 at width 500 gives x 499 → pixel 1916.
    for (uint32_t x = 0; x < size.width; ++x) columns[x] = size_t(uint64_t{x} * W / size.width) * 4;
    frame.pixels.resize(size_t{size.width} * size.height * 3);
    uint8_t* out = frame.pixels.data();
    for (uint32_t y = 0; y < size.height; ++y) {
        const uint8_t* row = source.pixels + size_t(uint64_t{y} * H / size.height) * source.stride;
        for (size_t c : columns) {
            // Takes the first three of the four source bytes in their stored order and leaves out
            // the fourth.
            std::memcpy(out, row + c, 3);
            out += 3;
        }
    }
    return frame;
}

PreviewState make_preview_state(int64_t now) {
    PreviewState state;
    state.last_copy = now - 100'000'000;  // 10 s back: the first copy may come at once
    return state;
}

namespace {

void offer(PreviewState& state, PreviewFrame frame, const PreviewHooks& hooks) {
    if (!state.channel) {
        auto [sender, receiver] = bounded_channel<PreviewFrame>(1);
        state.channel = std::move(sender);
        if (hooks.start_thread) hooks.start_thread(std::move(receiver));
    }
    // Full (the preview thread still has the previous one) or closed: dropped.
    state.channel->try_send(std::move(frame));
}

}  // namespace

void preview_step(PreviewState& state, const platform::BgraView& frame, std::unique_ptr<Renderer>& renderer,
                  int64_t now, const PreviewHooks& hooks, const std::function<void(std::string_view)>& log,
                  bool behind) {
    // A late tick makes no preview and keeps the 1 s gap for 3 s from now.
    if (behind) {
        state.slow_until = now + kPreviewSlowSpan;
        return;
    }
    // Example: last copy at 0 and now at 1'500'000 (150 ms) is under the 200 ms gap, so nothing is
    // copied.
    const int64_t gap = now < state.slow_until ? kPreviewSlowGap : kPreviewCopyGap;
    if (!hooks.wanted || !hooks.wanted() || now - state.last_copy < gap) return;

    platform::BgraView source = frame;
    if (renderer) {
        auto composed = renderer->compose_frame(frame, false);
        if (composed) {
            source = composed.value();
        } else {
            log("Studio coupé : " + composed.error().text());
            // Resetting the caller's pointer makes every later tick use the raw capture frame.
            renderer.reset();
        }
    }
    // The copy time is recorded even when the channel then drops the frame.
    state.last_copy = now;
    // Shrunk at once: the composed picture is the renderer's own and the
    // tick's live composition draws into it next.
    offer(state, build_preview_frame(source, hooks.shown_width ? hooks.shown_width() : 0), hooks);
}

void close_preview(PreviewState& state) {
    // Dropping the only sender closes the channel for its receiver.
    state.channel.reset();
}

}  // namespace tarvo
