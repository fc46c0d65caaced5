// The preview step: its size rule and nearest-neighbour shrink, the 200 ms
// throttle and its slower pace while the frame loop falls behind, and the
// channel of capacity 1 that never waits.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/preview_frames.h"

namespace tarvo {
namespace {

TEST(PreviewFrames, SizeIsAtMost960WideWithTheHeightScaledDown) {
    struct Case {
        uint32_t w, h, pw, ph;
    };
    for (Case c : {Case{1920, 1080, 960, 540}, Case{2560, 1440, 960, 540}, Case{1366, 766, 960, 538},
                   Case{640, 480, 640, 480}, Case{4000, 2, 960, 1}, Case{0, 0, 0, 1}}) {
        EXPECT_EQ(preview_size(c.w, c.h), (FrameSize{c.pw, c.ph})) << c.w << "x" << c.h;
    }
}

// A BGRA picture whose pixel (x, y) reads (x, y, x ^ y, 0xEE), rows padded.
struct Picture {
    std::vector<uint8_t> bytes;
    uint32_t w, h, stride;
    Picture(uint32_t w_, uint32_t h_, uint8_t salt = 0) : w(w_), h(h_), stride(w_ * 4 + 12) {
        bytes.assign(size_t(stride) * h, 0xAA);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t* p = &bytes[y * stride + x * 4];
                p[0] = uint8_t(x + salt);
                p[1] = uint8_t(y);
                p[2] = uint8_t(x ^ y);
                p[3] = 0xEE;
            }
    }
    platform::BgraView view() const { return {bytes.data(), stride, w, h}; }
};

TEST(PreviewFrames, ShrinkPicksTheSourcePixelAtTheRoundedDownCoordinate) {
    Picture small(5, 3);
    PreviewFrame same = build_preview_frame(small.view());
    ASSERT_EQ(same.pixels.size(), 5u * 3 * 3);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 5; ++x) {
            const uint8_t* p = &same.pixels[(y * 5 + x) * 3];
            EXPECT_EQ(p[0], x);
            EXPECT_EQ(p[1], y);
            EXPECT_EQ(p[2], x ^ y);
        }
    // 1930 wide → 960: column x reads source floor(x × 1930 / 960).
    Picture wide(1930, 7);
    PreviewFrame shrunk = build_preview_frame(wide.view());
    ASSERT_EQ(shrunk.width, 960u);
    ASSERT_EQ(shrunk.height, 3u);
    for (uint32_t y : {0u, 2u})
        for (uint32_t x : {0u, 1u, 479u, 959u}) {
            const uint32_t sx = x * 1930 / 960, sy = y * 7 / 3;
            const uint8_t* p = &shrunk.pixels[(y * 960 + x) * 3];
            EXPECT_EQ(p[0], uint8_t(sx));
            EXPECT_EQ(p[1], uint8_t(sy));
            EXPECT_EQ(p[2], uint8_t(sx ^ sy));
        }
}

class RecordingRenderer final : public Renderer {
public:
    platform::Result<platform::BgraView> compose_frame(const platform::BgraView& source, bool layers) override {
        layer_flags.push_back(layers);
        if (fail) return platform::PlatformError{1, "scène cassée"};
        composed = Picture(source.width, source.height, 100);
        return composed.view();
    }
    void reset_renderer() override {}
    std::vector<bool> layer_flags;
    bool fail = false;
    Picture composed{1, 1};
};

struct PreviewRig {
    bool wanted = true;
    std::optional<Receiver<PreviewFrame>> receiver;
    int started = 0;
    std::vector<std::string> logs;
    PreviewHooks hooks;
    PreviewState state = make_preview_state(0);
    std::unique_ptr<Renderer> renderer;
    int64_t now = 0;

    PreviewRig() {
        hooks.wanted = [this] { return wanted; };
        hooks.start_thread = [this](Receiver<PreviewFrame> r) {
            ++started;
            receiver = std::move(r);
        };
    }
    // One frame tick at `now`, then the clock moves on by `step`.
    void tick(const Picture& p, int64_t step = kPreviewCopyGap, bool behind = false) {
        preview_step(state, p.view(), renderer, now, hooks, [this](std::string_view l) { logs.emplace_back(l); },
                     behind);
        now += step;
    }
    std::optional<PreviewFrame> take() {
        PreviewFrame f;
        if (!receiver || receiver->try_recv(f) != RecvStatus::Ok) return std::nullopt;
        return f;
    }
    // Ticks every `step` for `span`; the times (100 ns) at which a picture
    // was offered, each taken at once.
    std::vector<int64_t> run(const Picture& p, int64_t step, int64_t span) {
        std::vector<int64_t> offered;
        for (const int64_t end = now + span; now < end;) {
            const int64_t at = now;
            tick(p, step);
            if (take()) offered.push_back(at);
        }
        return offered;
    }
};

TEST(PreviewFrames, APictureIsOfferedInItsOwnTickAndAtMostEvery200Ms) {
    PreviewRig rig;
    Picture picture(64, 36);
    rig.tick(picture, 1'999'999);
    EXPECT_EQ(rig.started, 1);
    auto frame = rig.take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 64u);
    EXPECT_EQ(frame->height, 36u);
    EXPECT_EQ(frame->pixels[3 * 5], 5);  // the raw picture: there is no renderer
    rig.tick(picture, 1);  // 199.9999 ms later: too soon
    EXPECT_FALSE(rig.take());
    rig.tick(picture);  // 200 ms
    EXPECT_TRUE(rig.take());

    // Ticks 4 ms apart for 440 ms: pictures at 0, 200 and 400 ms.
    PreviewRig fast;
    EXPECT_EQ(fast.run(picture, 40'000, 4'400'000), (std::vector<int64_t>{0, 2'000'000, 4'000'000}));
}

TEST(PreviewFrames, TheTicksLiveCompositionDoesNotReachThePreview) {
    // The renderer draws every call of a tick into one picture: the preview
    // must hold its own pixels before the live composition overwrites them.
    PreviewRig rig;
    auto renderer = std::make_unique<RecordingRenderer>();
    RecordingRenderer* r = renderer.get();
    rig.renderer = std::move(renderer);
    Picture picture(64, 36);
    rig.tick(picture);
    std::fill(r->composed.bytes.begin(), r->composed.bytes.end(), 200);  // the live composition of the same tick
    auto frame = rig.take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixels[0], 100);
}

TEST(PreviewFrames, NoPictureIsMadeOnceThePageStopsAsking) {
    PreviewRig rig;
    Picture picture(64, 36);
    rig.tick(picture);
    EXPECT_TRUE(rig.take());
    rig.wanted = false;
    EXPECT_TRUE(rig.run(picture, 100'000, 30'000'000).empty());
    rig.wanted = true;
    EXPECT_EQ(rig.run(picture, 100'000, 100'000).size(), 1u);
}

TEST(PreviewFrames, AFrameIsDroppedWhileThePreviewThreadHoldsThePreviousOne) {
    PreviewRig rig;
    Picture first(64, 36), second(64, 36, 50);
    rig.tick(first);   // offered, not taken
    rig.tick(second);  // channel full: dropped, never waited for
    auto frame = rig.take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixels[0], 0);  // the first picture
    EXPECT_FALSE(rig.take());
    rig.tick(second);
    frame = rig.take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixels[0], 50);
    EXPECT_EQ(rig.started, 1);  // one preview thread for the whole run
}

TEST(PreviewFrames, ANewFrameSizeIsFollowedAtTheNextPicture) {
    PreviewRig rig;
    rig.tick(Picture(64, 36));
    rig.take();
    rig.tick(Picture(128, 72));
    auto frame = rig.take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 128u);
    EXPECT_EQ(frame->height, 72u);
}

TEST(PreviewFrames, TheSceneIsDrawnWithoutLayersAndAFailingRendererIsDroppedForGood) {
    PreviewRig rig;
    auto renderer = std::make_unique<RecordingRenderer>();
    RecordingRenderer* r = renderer.get();
    rig.renderer = std::move(renderer);
    Picture picture(64, 36);
    rig.tick(picture);
    auto frame = rig.take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixels[0], 100);  // the composed picture
    EXPECT_EQ(r->layer_flags, std::vector<bool>{false});

    r->fail = true;
    rig.tick(picture);
    EXPECT_EQ(rig.renderer, nullptr);
    EXPECT_EQ(rig.logs, std::vector<std::string>{"Studio coupé : scène cassée (0x00000001)"});
    frame = rig.take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixels[0], 0);  // the game picture
}

TEST(PreviewFrames, ThePreviewGivesWayWhileTheFrameLoopFallsBehind) {
    PreviewRig rig;
    Picture picture(64, 36);
    const int64_t ms = 10'000;
    // 60 ticks a second. A tick that is behind makes no picture, even when
    // one is due.
    rig.now = 10'000 * ms;
    rig.tick(picture, 17 * ms, true);
    EXPECT_FALSE(rig.take());
    // For 3 s after it, at most one picture a second.
    const int64_t slow_from = rig.now;
    auto slow = rig.run(picture, 17 * ms, 2'900 * ms);
    ASSERT_FALSE(slow.empty());
    EXPECT_LE(slow.size(), 3u);
    for (size_t k = 1; k < slow.size(); ++k) EXPECT_GE(slow[k] - slow[k - 1], kPreviewSlowGap);
    // Each tick behind starts the 3 s again.
    rig.tick(picture, 17 * ms, true);
    EXPECT_LE(rig.run(picture, 17 * ms, 2'900 * ms).size(), 3u);
    EXPECT_GT(rig.now - slow_from, kPreviewSlowSpan);
    // Then the pace is 5 a second again.
    rig.run(picture, 17 * ms, 1'000 * ms);
    EXPECT_GE(rig.run(picture, 17 * ms, 2'000 * ms).size(), 9u);
}

TEST(PreviewFrames, ClosingEndsThePreviewThreadsChannel) {
    PreviewRig rig;
    Picture picture(64, 36);
    rig.tick(picture);
    close_preview(rig.state);
    EXPECT_TRUE(rig.receiver->recv());  // what was queued is still delivered
    EXPECT_FALSE(rig.receiver->recv());  // then the channel is closed
}

TEST(PreviewFrames, SizeFollowsTheWidthThePageShowsItAt) {
    struct Case {
        uint32_t w, h, shown, pw, ph;
    };
    for (Case c : {Case{1920, 1080, 711, 711, 399}, Case{1920, 1080, 1270, 960, 540}, Case{1920, 1080, 100, 160, 90},
                   Case{640, 480, 800, 640, 480}, Case{1280, 720, 0, 960, 540}, Case{120, 80, 100, 120, 80}}) {
        EXPECT_EQ(preview_size(c.w, c.h, c.shown), (FrameSize{c.pw, c.ph})) << c.w << "x" << c.h << " at " << c.shown;
    }
    // The capture thread takes the page's width for the frames it offers.
    PreviewRig rig;
    uint32_t shown = 480;
    rig.hooks.shown_width = [&] { return shown; };
    Picture picture(1920, 1080);
    rig.tick(picture);
    auto frame = rig.take();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 480u);
    EXPECT_EQ(frame->height, 270u);
    EXPECT_EQ(frame->pixels.size(), 480u * 270 * 3);
    const uint8_t* p = &frame->pixels[(100 * 480 + 200) * 3];  // source (800, 400)
    EXPECT_EQ(p[0], uint8_t(800));
    EXPECT_EQ(p[1], uint8_t(400));
}

}  // namespace
}  // namespace tarvo
