// The capture/encode loop against a scripted display, encoder and clock:
// pacing on the session clock, late frames, missing input requests, target
// switches, the start-up errors and the way it ends.
#include <gtest/gtest.h>

#include "capture_fakes.h"
#include "base/clock.h"
#include "engine/capture_loop.h"

namespace tarvo {
namespace {

using test::CaptureRig;

// Bundles one scripted run of the loop: the fake rig, the inputs the loop reads, and the receiving
// end of the report channel that the loop writes its single start-up outcome to.
struct LoopRun {
    CaptureRig rig;
    CaptureInputs inputs;
    Receiver<CaptureReport> reports;
    // Session clock origin handed to the loop; frame times are measured from it rather than from
    // the rig clock's own zero.
    int64_t origin = 0;

    explicit LoopRun(uint32_t fps = 30, uint64_t target = 0) {
        auto [sender, receiver] = unbounded_channel<CaptureReport>();
        reports = std::move(receiver);
        // Placing the origin 12'345 clock units before the rig clock's current time makes the
        // first frame's time exactly 12'345, which the pacing test checks.
        origin = rig.clock->t - 12'345;
        inputs.report = std::move(sender);
        // The target is shared and atomic so a test can change it from an encoder callback while
        // the loop runs; in these tests a value indexes the display's `targets` map.
        inputs.target = std::make_shared<std::atomic<uint64_t>>(target);
        inputs.settings.fps = fps;
        inputs.settings.bitrate = 2'000'000;
        inputs.settings.max_height = 720;
        inputs.settings.clip_seconds = 10;
        inputs.clock_origin = origin;
        inputs.stop = std::make_shared<std::atomic<bool>>(false);
        inputs.ring = std::make_shared<ReplayRing>();
        inputs.skipped = std::make_shared<std::atomic<uint64_t>>(0);
        inputs.status = std::make_shared<SessionStatus>();
        // Every run starts with a 320x180 target 0; tests that need another size or target
        // overwrite or add entries before calling `run`.
        rig.display->targets[0] = test::target_of(320, 180);
    }
    // Ends the loop once the encoder has taken `n` inputs.
    void stop_after_inputs(size_t n) {
        auto stop = inputs.stop;
        // The codec reports how many inputs it has taken; raising the flag at `n` makes the loop
        // end with exactly `n` inputs encoded, which the tests rely on when checking sizes.
        rig.codec->on_input = [stop, n](size_t k) {
            if (k >= n) stop->store(true);
        };
    }
    // Returns nothing on a normal end, or the text of the reason the recording ended.
    std::optional<std::string> run() { return capture_encode_loop(inputs, rig.environment()); }
    // Interval in clock units of 10'000'000 per second, truncated: 30 fps gives 333'333.
    int64_t interval() const { return frame_interval(inputs.settings.fps); }
};

TEST(CaptureLoop, FrameTimesComeFromTheFrameNumberOnTheSessionClock) {
    for (uint32_t fps : {60u, 30u}) {
        SCOPED_TRACE(fps);
        LoopRun run(fps);
        run.stop_after_inputs(61);
        ASSERT_EQ(run.run(), std::nullopt);
        // 10'000'000 / 60 = 166'666.67 and 10'000'000 / 30 = 333'333.3, both truncated.
        const int64_t interval = fps == 60 ? 166'666 : 333'333;
        ASSERT_EQ(run.interval(), interval);
        const auto& times = run.rig.codec->times;
        ASSERT_EQ(times.size(), 61u);
        EXPECT_EQ(times[0], 12'345);  // the loop's start minus the session's origin
        // Each time is the frame number times the interval from the first, not a reading of the
        // clock, so sleep jitter cannot accumulate into the timestamps.
        for (size_t k = 0; k < times.size(); ++k) EXPECT_EQ(times[k], times[0] + int64_t(k) * interval) << k;
        if (fps == 60) {
            // 60 × 166'666 = 9'999'960: the truncated interval leaves sixty frames 40 units short
            // of one second.
            EXPECT_EQ(times[60] - times[0], 9'999'960);
        }
        for (int64_t d : run.rig.codec->durations) EXPECT_EQ(d, interval);
        // One sleep per frame, straight to its due time: never past it.
        EXPECT_LE(run.rig.clock->sleeps.size(), times.size() + 1);
        // No single sleep exceeds a tenth of the interval, rounded up: 33'334 at 30 fps, 16'667 at
        // 60.
        for (int64_t us : run.rig.clock->sleeps) EXPECT_LE(us, (interval + 9) / 10);

        // One report, success, before any frame; the ring knows the encoder.
        CaptureReport report;
        // `try_recv` does not block, so the report must already be in the channel when `run`
        // returns.
        ASSERT_EQ(run.reports.try_recv(report), RecvStatus::Ok);
        // An empty report means the start-up succeeded; failures carry their text instead.
        EXPECT_EQ(report, std::nullopt);
        auto ring = run.inputs.ring->lock();
        EXPECT_EQ(ring->encoder_name, "Encodeur de test");
        EXPECT_EQ(ring->width, 320u);
        EXPECT_EQ(ring->height, 180u);
        EXPECT_TRUE(ring->header.has_value());
        EXPECT_FALSE(ring->packets.empty());
        EXPECT_TRUE(ring->packets.front().keyframe);
        EXPECT_EQ(run.inputs.skipped->load(), 0u);
        EXPECT_TRUE(run.rig.logged_prefix("Capture 320x180 → 320x180 @" + std::to_string(fps) +
                                          " ips, 2000 kb/s, Encodeur de test"));
        EXPECT_FALSE(run.rig.logged_prefix("Images sautées"));
        // The encoder is finished even on a normal stop, so its last packets reach the ring.
        EXPECT_TRUE(run.rig.codec->ended);
    }
}

TEST(CaptureLoop, OutputIsCappedAtTheMaximumHeightAndKeepsItsSize) {
    LoopRun run;
    run.rig.display->targets[0] = test::target_of(1920, 1080);
    run.stop_after_inputs(3);
    ASSERT_EQ(run.run(), std::nullopt);
    // 1080 lines capped at 720 scales the width by the same 2/3, from 1920 to 1280, keeping 16:9.
    EXPECT_EQ(run.rig.codec->format.width, 1280u);
    EXPECT_EQ(run.rig.codec->format.height, 720u);
}

TEST(CaptureLoop, AGameThatPresentsNothingNewStillGivesOneFramePerInterval) {
    LoopRun run;
    // After its first picture the target never presents again, yet the loop must keep producing
    // frames.
    run.rig.display->targets[0].presents = 1;  // the first picture only
    run.stop_after_inputs(90);
    const int64_t begin = run.rig.clock->t;
    ASSERT_EQ(run.run(), std::nullopt);
    EXPECT_EQ(run.rig.codec->times.size(), 90u);
    EXPECT_EQ(run.inputs.skipped->load(), 0u);
    // Three seconds of clock for three seconds of frames.
    EXPECT_NEAR(double(run.rig.clock->t - begin), 89.0 * 333'333, 20.0);
}

TEST(CaptureLoop, EachFrameCarriesThePictureNewestAtItsTickAlsoWhenNothingNewCame) {
    // Into the loop's own frames (copied by the codec), and drawn straight
    // into the codec's frames, where an unchanged picture is a repeat.
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "copied");
        LoopRun run;
        run.rig.codec->in_place = in_place;
        // The start-up takes the first picture; the ticks then see nothing new,
        // a second picture, nothing new, the first picture again.
        const int dark = 0x20, light = 0xC0;
        // Entries of -1 mean nothing new at that grab; frames 0 to 5 take entries 1 to 6, giving
        // dark, dark, light, light, dark, dark.
        run.rig.display->targets[0].shades = {dark, -1, -1, light, -1, dark, -1};
        run.stop_after_inputs(6);
        ASSERT_EQ(run.run(), std::nullopt);
        const auto& y = run.rig.codec->lumas;
        ASSERT_EQ(y.size(), 6u);
        // The light shade must give a higher luma than the dark one.
        EXPECT_LT(y[0], y[2]);
        // A luma of 0 or 1 would mean the frame buffer was left unwritten.
        EXPECT_GT(y[0], 1) << "drawn over";
        EXPECT_EQ(std::vector<uint8_t>(y.begin(), y.end()), (std::vector<uint8_t>{y[0], y[0], y[2], y[2], y[0], y[0]}));
        if (in_place) {
            // Dark, light, dark: three new pictures, so three draws, and the three unchanged ticks
            // go to the codec as repeats.
            EXPECT_EQ(run.rig.codec->drawn, 3u) << "each new picture drawn once, the others repeated";
        }
    }
}

// Lateness of exactly four intervals is still encoded in order; one unit more makes the loop jump
// to the current frame.
TEST(CaptureLoop, ATickMoreThanFourIntervalsLateSkipsTheFramesItJumpsOver) {
    struct Case {
        int64_t extra;  // lateness of frame 6 beyond four intervals
        uint64_t skipped;
    };
    for (Case c : {Case{0, 0}, Case{1, 4}}) {
        SCOPED_TRACE(c.extra);
        LoopRun run;
        const int64_t interval = run.interval();
        auto clock = run.rig.clock;
        auto stop = run.inputs.stop;
        // Frame 5 takes five intervals (+ extra) to encode.
        run.rig.codec->on_input = [&, clock, stop](size_t k) {
            // After input 6, frame 5, the clock jumps five intervals, so frame 6 is due four
            // intervals plus `extra` in the past.
            if (k == 6) clock->t += 5 * interval + c.extra;
            if (k >= 14) stop->store(true);
        };
        ASSERT_EQ(run.run(), std::nullopt);
        const auto& times = run.rig.codec->times;
        ASSERT_GE(times.size(), 7u);
        const int64_t t0 = times[0];
        // Valid only because every time is `t0` plus a whole number of intervals.
        auto frame_of = [&](size_t k) { return (times[k] - t0) / interval; };
        EXPECT_EQ(frame_of(5), 5);
        // With extra = 1, frames 6 to 9 are skipped and the next frame sent is numbered 10.
        EXPECT_EQ(frame_of(6), 6 + int64_t(c.skipped));
        EXPECT_EQ(run.inputs.skipped->load(), c.skipped);
        EXPECT_EQ(run.rig.count_log("Images sautées pendant l'enregistrement : 4"), c.skipped ? 1u : 0u);
        // The frames after a late one follow back to back until caught up.
        for (size_t k = 7; k < times.size(); ++k) EXPECT_EQ(frame_of(k), frame_of(k - 1) + 1);
    }
}

TEST(CaptureLoop, AFrameDueWhileTheEncoderHoldsNoCreditIsLostAndCounted) {
    LoopRun run;
    // The encoder starts with one input credit, so each frame needs a request issued after the
    // previous input.
    run.rig.codec->credits_at_start = 1;
    const int64_t interval = run.interval();
    auto clock = run.rig.clock;
    const int64_t start = clock->t;
    // The request after input 4 (frame 3) comes only after frame 4 was due.
    run.rig.codec->give_credit_back = [](size_t n) { return n != 4; };
    // That held request arrives once the clock passes frame 4's due time, so frame 4 finds no
    // credit.
    run.rig.codec->pending_credit_due = [clock, start, interval] { return clock->t > start + 4 * interval; };
    run.stop_after_inputs(8);
    ASSERT_EQ(run.run(), std::nullopt);
    const auto& times = run.rig.codec->times;
    std::vector<int64_t> frames;
    for (int64_t t : times) frames.push_back((t - times[0]) / interval);
    // Frame 4 is dropped rather than sent late; numbering then resumes at 5.
    EXPECT_EQ(frames, (std::vector<int64_t>{0, 1, 2, 3, 5, 6, 7, 8}));
    EXPECT_EQ(run.inputs.skipped->load(), 1u);
    EXPECT_EQ(run.rig.count_log("Images sautées pendant l'enregistrement : 1"), 1u);
}

TEST(CaptureLoop, StartUpFailuresReachTheReportAndTheStatus) {
    // Errors are shown as their text followed by the code in hex in parentheses, as in `code`
    // below.
    const platform::PlatformError error{0x887A0005, "périphérique retiré"};
    const std::string code = "périphérique retiré (0x887A0005)";
    struct Case {
        const char* what;
        uint64_t target;
        std::function<void(CaptureRig&)> setup;
        std::string text;
        // The three no-picture cases wait at least 50'000'000 units, five seconds, before giving
        // up; each case must end within a further 300'000.
        int64_t min_wait;  // clock time the start-up spent at least
    };
    const std::vector<Case> cases = {
        {"device", 0, [&](CaptureRig& r) { r.display->device_error = error; }, "carte graphique indisponible (" + code + ")", 0},
        {"screen refused", 0, [&](CaptureRig& r) { r.display->targets[0].open_error = error; }, "capture de l'écran refusée (" + code + ")", 0},
        {"window refused", 7, [&](CaptureRig& r) { r.display->targets[7].open_error = error; }, "capture de la fenêtre refusée (" + code + ")", 0},
        {"grab", 0, [&](CaptureRig& r) { r.display->targets[0].grab_error = error; }, "capture (" + code + ")", 0},
        {"minimised", 7, [&](CaptureRig& r) { r.display->targets[7].presents = 0; r.display->targets[7].minimised = true; },
         "le jeu est réduit dans la barre des tâches", 50'000'000},
        {"window shows nothing", 7, [&](CaptureRig& r) { r.display->targets[7].presents = 0; }, "aucune image reçue du jeu", 50'000'000},
        {"screen shows nothing", 0, [&](CaptureRig& r) { r.display->targets[0].presents = 0; }, "aucune image reçue du jeu", 50'000'000},
        {"no encoder", 0, [&](CaptureRig& r) { r.no_encoder = true; }, "aucun encodeur vidéo matériel", 0},
        {"encoder refused", 0, [&](CaptureRig& r) { r.encoder_refusal = error; }, "Encodeur de test : " + code, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Target 0 is the screen and target 7 a window; the refusal texts differ between the two.
        LoopRun run(30, c.target);
        // Set before `setup` so a case can alter window 7's entry.
        run.rig.display->targets[7] = test::target_of(400, 300);
        c.setup(run.rig);
        const int64_t begin = run.rig.clock->t;
        // Kept aside because `capture_thread` takes the inputs by move.
        auto status = run.inputs.status;
        // Unlike `capture_encode_loop`, the thread itself sends the failure report and writes it
        // into the shared status.
        capture_thread(std::move(run.inputs), run.rig.environment());
        CaptureReport report;
        ASSERT_EQ(run.reports.try_recv(report), RecvStatus::Ok);
        EXPECT_EQ(report, std::optional<std::string>(c.text));
        EXPECT_EQ(status->text, std::optional<std::string>(c.text));
        EXPECT_GE(run.rig.clock->t - begin, c.min_wait);
        EXPECT_LE(run.rig.clock->t - begin, c.min_wait + 300'000);
        // No start-up failure lets a single frame reach the encoder.
        EXPECT_TRUE(run.rig.codec->times.empty());
    }
}

TEST(CaptureLoop, TheStopFlagEndsTheLoopWithinOneWaitStep) {
    LoopRun run;
    auto stop = run.inputs.stop;
    size_t raised_at = 0;
    // The clock calls back with the count of sleeps so far; raising the flag during the 40th sleep
    // must stop the loop before a 41st.
    run.rig.clock->on_sleep = [&](size_t n) {
        if (n == 40) {
            stop->store(true);
            raised_at = n;
        }
    };
    auto status = run.inputs.status;
    auto ring = run.inputs.ring;
    capture_thread(std::move(run.inputs), run.rig.environment());
    EXPECT_EQ(run.rig.clock->sleeps.size(), raised_at);  // not one more sleep
    // A stop is not a failure: the status stays empty.
    EXPECT_EQ(status->text, std::nullopt);
    EXPECT_TRUE(run.rig.codec->ended);
    // Packets encoded before the stop stay in the ring.
    EXPECT_FALSE(ring->lock()->packets.empty());
}

TEST(CaptureLoop, ARefusedSwitchIsLoggedOnceAndTriedAgainOnlyAfterTheTargetMoved) {
    LoopRun run;
    run.rig.display->targets[7] = test::target_of(400, 300);
    // Code 5 shows as `0x00000005`, padded to eight hex digits.
    run.rig.display->targets[7].open_error = platform::PlatformError{5, "fenêtre introuvable"};
    run.rig.display->targets[9] = test::target_of(320, 180);
    auto target = run.inputs.target;
    auto display = run.rig.display;
    run.rig.codec->on_input = [&, target](size_t k) {
        // Switches are made from the encoder callback, so they land between specific inputs.
        if (k == 2) target->store(7);   // refused
        if (k == 8) target->store(0);   // back to the running capture
        if (k == 10) target->store(7);  // refused again, once
        if (k == 14) target->store(9);  // accepted
        if (k >= 20) run.inputs.stop->store(true);
    };
    ASSERT_EQ(run.run(), std::nullopt);
    const std::string refused = "Changement de capture refusé (fenêtre introuvable (0x00000005))";
    // Two refusals: one for each move to target 7, not one per tick while it remains 7.
    EXPECT_EQ(run.rig.count_log(refused), 2u);
    EXPECT_EQ(run.rig.count_log("Capture : fenêtre du jeu"), 1u);
    // Returning to target 0 while its capture is still open reuses it instead of reopening.
    EXPECT_EQ(run.rig.count_log("Capture : écran principal"), 0u);  // going back needed no new capture
    EXPECT_EQ(display->opened, 2);  // the screen, then window 9
    // Refused switches cost no frames: all 20 inputs arrive.
    EXPECT_EQ(run.rig.codec->times.size(), 20u);
}

TEST(CaptureLoop, TicksBeforeTheNewCapturesFirstPictureLeaveAGapWithoutSkipping) {
    LoopRun run;
    run.rig.display->targets[9] = test::target_of(320, 180);
    // The new target yields no picture on its first three grabs.
    run.rig.display->targets[9].skip_first = 3;
    auto target = run.inputs.target;
    run.rig.codec->on_input = [&, target](size_t k) {
        if (k == 5) target->store(9);
        if (k >= 10) run.inputs.stop->store(true);
    };
    ASSERT_EQ(run.run(), std::nullopt);
    const auto& times = run.rig.codec->times;
    const int64_t interval = run.interval();
    // The three ticks without a picture send no frame, so frames 4 and 5 are four intervals apart;
    // these ticks do not count as skipped.
    EXPECT_EQ((times[5] - times[4]) / interval, 4);  // three ticks without a picture
    EXPECT_EQ(run.inputs.skipped->load(), 0u);
}

TEST(CaptureLoop, AClosedGameWindowEndsTheRecordingUnlessALiveStreamIsAttached) {
    for (bool live : {false, true}) {
        SCOPED_TRACE(live);
        LoopRun run(30, 7);
        run.rig.display->targets[7] = test::target_of(400, 300);
        // The screen's 640x360 differs from the window's 400x300, so the size check below shows
        // the screen being scaled.
        run.rig.display->targets[0] = test::target_of(640, 360);
        auto [sender, receiver] = bounded_channel<EncodedPacket>(1000);
        // An attached live stream is what keeps the session going when the window closes.
        if (live) run.inputs.ring->attach_live({sender, std::make_shared<std::atomic<bool>>(false)});
        auto display = run.rig.display;
        auto clock = run.rig.clock;
        int64_t closed_at = 0;
        run.rig.codec->on_input = [&, display, clock](size_t k) {
            if (k == 10) {
                // The window vanishes after input 10; its closing time is recorded from the rig
                // clock.
                display->targets[7].exists = false;
                closed_at = clock->t;
            }
            if (k >= 80) run.inputs.stop->store(true);
        };
        auto result = run.run();
        if (!live) {
            EXPECT_EQ(result, std::optional<std::string>("la fenêtre du jeu s'est fermée"));
            // Without a live stream, the loop ends within 11'000'000 units, 1.1 s, of the window
            // closing.
            EXPECT_LE(run.rig.clock->t - closed_at, 11'000'000);
        } else {
            EXPECT_EQ(result, std::nullopt);
            // With a live stream, the loop switches the shared target back to the screen itself.
            EXPECT_EQ(run.inputs.target->load(), 0u);
            EXPECT_EQ(run.rig.count_log("Capture : écran principal"), 1u);
            // The screen is converted into the same output size.
            for (auto size : run.rig.codec->sizes) EXPECT_EQ(size, (std::pair<uint32_t, uint32_t>(400, 300)));
            // The recording continues to the full 80 inputs after the switch.
            EXPECT_EQ(run.rig.codec->times.size(), 80u);
        }
    }
}

TEST(CaptureLoop, WithoutAHeaderOnTheOutputTypeTheFirstKeyframesParameterSetsAreUsed) {
    LoopRun run;
    // The fake encoder's output type then carries no header.
    run.rig.codec->header.reset();
    run.stop_after_inputs(2);
    ASSERT_EQ(run.run(), std::nullopt);
    auto header = run.inputs.ring->lock()->header;
    ASSERT_TRUE(header.has_value());
    // The ring's header is rebuilt from the parameter sets found in the first keyframe packet
    // instead of being left empty.
    EXPECT_EQ(*header, (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2}));
}

TEST(CaptureLoop, TheRealWaitEndsAtItsDeadlineNotBefore) {
    // Deadlines at the present moment, 50'000 units in the past and 150'000 units ahead; a
    // deadline in the past must still leave the clock at or after it.
    for (int64_t ahead : {int64_t{0}, int64_t{-50'000}, int64_t{150'000}}) {
        const int64_t deadline = monotonic_100ns() + ahead;
        sleep_until_100ns(deadline);
        EXPECT_GE(monotonic_100ns(), deadline) << ahead;
    }
}

}  // namespace
}  // namespace tarvo
