// A whole recording session on the virtual screen and the test sound server:
// a white flash and a beep at the same moment, a tone on the microphone, a
// clip saved into the clips folder and read back with ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <sstream>
#include <thread>

#include "audio_signal.h"
#include "clip_rings.h"
#include "base/clock.h"
#include "engine/clip_naming.h"
#include "engine/clip_writer.h"
#include "engine/recording_session.h"
#include "testkit/beep_player.h"
#include "testkit/host_peers.h"
#include "testkit/media_probe.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"
#include "x_painter.h"

#include <pulse/simple.h>

namespace tarvo {
namespace {

double start_time(const std::filesystem::path& clip, const char* stream) {
    auto p = test::probe(clip, std::string("-select_streams ") + stream + " -show_entries stream=start_time");
    return p.count("start_time") ? std::atof(p["start_time"].c_str()) : 0.0;
}

class RecordingAvTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        test::TempHomeTest::SetUp();
        TARVO_REQUIRE_PEER(painter.ok(), "X display");
        TARVO_REQUIRE_PEER(test::run_tool("pactl info >/dev/null 2>&1").exit_code == 0, "PulseAudio");
        TARVO_REQUIRE_PEER(test::tool_available("ffprobe") && test::tool_available("paplay"), "ffprobe and paplay");
    }
    // A session on the screen at 30 frames a second keeping 10-s clips.
    static SessionPtr start_screen_session(uint32_t bitrate, uint32_t max_height, bool mic, SessionEnvironment env = {}) {
        CaptureSettings settings;
        settings.fps = 30;
        settings.bitrate = bitrate;
        settings.max_height = max_height;
        settings.clip_seconds = 10;
        settings.buffer_seconds = 10;
        auto started = start_capture(0, settings, mic, std::move(env));
        if (auto* error = std::get_if<std::string>(&started)) {
            ADD_FAILURE() << *error;
            return nullptr;
        }
        return std::move(std::get<SessionPtr>(started));
    }

    test::ScopedEnv software{"TARVO_STUDIO_SOFTWARE_ENCODER", "1"};
    test::XPainter painter;
    test::TempDir tmp;
};

TEST_F(RecordingAvTest, AScreenSessionGivesAClipWithFlashAndBeepInStepAndTheMicrophoneOnlyWhenOn) {
    const int W = 1920, H = 1080;
    Window win = painter.create_window(0, 0, W, H);
    painter.fill(win, 0, 0, W, H, {0, 0, 0});
    const auto voice = tmp / "voice.wav";
    test::write_file(voice, test::pattern_wav({{440, 0.6}}, 0.5));

    // Every frame the capture hands the encoder: its session time and when
    // its picture was taken (capture clock).
    struct Frame {
        int64_t time, grab_start, grab_end;
    };
    struct Frames {
        std::mutex mutex;
        std::vector<Frame> list;
    };
    auto frames = std::make_shared<Frames>();
    SessionEnvironment env;
    env.capture.on_frame = [frames](int64_t time, int64_t grab_start, int64_t grab_end) {
        std::lock_guard lock(frames->mutex);
        frames->list.push_back({time, grab_start, grab_end});
    };
    SessionPtr session = start_screen_session(2'000'000, 720, true, std::move(env));
    ASSERT_TRUE(session);
    EXPECT_EQ(session_encoder_name(*session), "x264 (logiciel)");
    // Waits are counted on the streams themselves: the span of pictures in
    // the ring, the PC-sound ring reaching a session time.
    const auto pictures_span = [&] {
        auto ring = session->ring->lock();
        return ring->packets.empty() ? int64_t{0} : ring->packets.back().time - ring->packets.front().time;
    };
    auto pc_sound_reaches = [&](int64_t session_time) { return test::ring_reaches(*session->pc_sound, session_time); };
    ASSERT_TRUE(test::wait_until([&] { return pictures_span() >= 20'000'000; }, std::chrono::seconds(20))) << "no pictures";
    ASSERT_TRUE(pc_sound_reaches(25'000'000)) << "the PC sound stopped";

    // Flash and beep together.
    test::BeepPlayer player("tarvo_pc", 1'000, 0.4);
    ASSERT_TRUE(player.ok());
    // Half a second of the sink's own progress, so that the player's new
    // stream has settled before the beep (a sink may run ahead of the clock).
    int64_t pc_sound_now = 0;
    {
        std::lock_guard lock(session->pc_sound->mutex);
        pc_sound_now = session->pc_sound->written * test::kRingSecond / session->pc_sound->rate;
    }
    ASSERT_TRUE(pc_sound_reaches(pc_sound_now + 5'000'000)) << "the PC sound stopped";
    // The flash is on the screen once the X server took the fill, at some
    // moment between the call and its return.
    const int64_t flash_asked = monotonic_100ns();
    painter.fill(win, 0, 0, W, H, {255, 255, 255});
    const int64_t flash_at = monotonic_100ns();
    const double flash_span_ms = double(flash_at - flash_asked) / 10'000;
    player.beep();

    // The beep heard and captured whole, and half a second of pictures
    // after the flash taken (the sound ring may run ahead of the pictures).
    ASSERT_TRUE(test::wait_until([&] { return player.onset_heard() > 0; }, std::chrono::seconds(10))) << "the beep never started";
    ASSERT_TRUE(pc_sound_reaches(player.onset_heard() - session->clock_origin + 6'000'000)) << "the PC sound stopped";
    const auto newest_picture = [&] {
        auto ring = session->ring->lock();
        return ring->packets.empty() ? int64_t{0} : ring->packets.back().time;
    };
    ASSERT_TRUE(test::wait_until([&] { return newest_picture() >= flash_at - session->clock_origin + 5'000'000; },
                                 std::chrono::seconds(20)))
        << "the pictures stopped";
    // The frames that may show the flash: from the first whose picture was
    // still being taken when the fill began to the first taken wholly after
    // the fill returned. A frame carries its time on the session clock, not
    // the moment its picture was taken (a tick that runs late takes a later
    // picture), so these give where the flash belongs in the clip.
    const int64_t flash_in_session = flash_at - session->clock_origin;
    int64_t earliest_flash_frame = -1, latest_flash_frame = -1;
    {
        std::lock_guard lock(frames->mutex);
        for (const Frame& f : frames->list) {
            if (earliest_flash_frame < 0 && f.grab_end >= flash_asked) earliest_flash_frame = f.time;
            if (latest_flash_frame < 0 && f.grab_start > flash_at) latest_flash_frame = f.time;
        }
    }
    ASSERT_GE(earliest_flash_frame, 0) << "no frame after the flash";
    ASSERT_GE(latest_flash_frame, 0) << "no frame after the flash";
    ASSERT_GT(player.onset_heard(), 0) << "the beep never started";
    const double beep_lead_ms = double(player.onset_heard() - flash_at) / 10'000;
    painter.fill(win, 0, 0, W, H, {0, 0, 0});
    ASSERT_EQ(test::run_tool("paplay --device=tarvo_mic " + test::shell_quote(voice.string())).exit_code, 0);
    // paplay ends once the server played the voice: the microphone ring
    // holds it soon after. The pictures span 6 s at least.
    ASSERT_TRUE(test::ring_reaches(*session->microphone, monotonic_100ns() - session->clock_origin + 3'000'000))
        << "the microphone stopped";
    ASSERT_TRUE(test::wait_until([&] { return pictures_span() >= 60'000'000; }, std::chrono::seconds(20))) << "the pictures stopped";

    const auto folder = tmp / "clips";
    std::filesystem::create_directories(folder);
    auto write = [&](const std::filesystem::path& path, uint32_t seconds) {
        return save_clip(clip_source(*session), path, seconds);
    };
    SavedClip with_mic = save_named_clip("Écran", "manual", folder, unix_seconds(), write);
    ASSERT_TRUE(with_mic.ok) << with_mic.error;
    session->mic_on->store(false);
    SavedClip without_mic = save_named_clip("Écran", "manual", folder, unix_seconds(), write);
    ASSERT_TRUE(without_mic.ok) << without_mic.error;
    EXPECT_EQ(session_stop_reason(*session), std::nullopt);
    std::printf("frames skipped during the session: %llu\n", (unsigned long long)session->skipped->load());
    drop_recording_session(*session);

    const auto clip = with_mic.path;
    auto v = test::probe(clip, "-select_streams v:0 -show_entries stream=codec_name,profile,width,height");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["profile"], "High");
    EXPECT_EQ(v["width"], "1280");
    EXPECT_EQ(v["height"], "720");
    EXPECT_EQ(test::sound_format(clip), "aac 48000 2");
    const double duration = std::atof(test::probe(clip, "-show_entries format=duration")["duration"].c_str());
    EXPECT_GT(duration, 5.0);
    EXPECT_LE(duration, 10.5);
    EXPECT_TRUE(test::index_first(clip));
    auto first = test::probe(clip, "-select_streams v:0 -show_packets -read_intervals %+#1 -show_entries packet=pts_time,flags");
    EXPECT_EQ(std::atof(first["pts_time"].c_str()), 0.0);
    EXPECT_EQ(first["flags"].substr(0, 1), "K");

    // The flash's first frame and the beep's onset.
    const auto bright = test::frame_brightness(clip);
    // Frames skipped under load leave gaps: the flash then shows on the first
    // frame after the gap, up to the gap's length after it happened.
    double flash_t = -1, gap = 0;
    for (size_t k = 1; k < bright.size(); ++k) {
        if (bright[k].second > 128) {
            flash_t = bright[k].first;
            gap = bright[k].first - bright[k - 1].first - 1.0 / 30;
            break;
        }
    }
    ASSERT_GE(flash_t, 0) << "no flash in the clip";
    const auto sound = test::decoded_audio(clip);
    size_t onset = sound.size();
    for (size_t i = size_t(std::max(0.0, flash_t - 0.5) * 48'000); i < sound.size(); ++i) {
        if (std::abs(sound[i]) > 0.1f) {
            onset = i;
            break;
        }
    }
    ASSERT_LT(onset, sound.size()) << "no beep in the clip";
    const double onset_t = start_time(clip, "a:0") + double(onset) / 48'000.0;
    std::vector<float> tone(sound.begin() + long(onset) + 2'400, sound.begin() + long(onset) + 12'000);
    EXPECT_NEAR(test::dominant_frequency(tone, 48'000), 1'000, 30);
    // What the clip shows between the two, less what the test itself put
    // between them (the beep reaches the sink a few ms after the flash).
    const double skew_ms = (onset_t - flash_t) * 1000 - beep_lead_ms;
    // In step, the clip puts the beep after the flash's frame by the time
    // from that frame's time to the flash: between these two.
    const double in_step_low_ms = double(flash_in_session - latest_flash_frame) / 10'000;
    const double in_step_high_ms = double(flash_in_session - earliest_flash_frame) / 10'000;
    std::printf("flash at %.3f s (frame gap before it %.1f ms, the fill took %.1f ms), beep onset at %.3f s (heard "
                "%.1f ms after the flash): sound %+.1f ms against the picture, in step from %+.1f to %+.1f ms\n",
                flash_t, gap * 1000, flash_span_ms, onset_t, beep_lead_ms, skew_ms, in_step_low_ms, in_step_high_ms);
    RecordProperty("sound_after_picture_ms", std::to_string(skew_ms));
    // Within 30 ms of in step: the sound's own placement and the onset's
    // detection (measured here: the sound 4 to 19 ms early of it). Against the
    // picture alone this swings by a frame, more after skipped frames or a
    // late tick, which the frames' grab times account for.
    EXPECT_GT(skew_ms, in_step_low_ms - 30.0);
    EXPECT_LT(skew_ms, in_step_high_ms + 30.0);

    // The microphone tone is in the clip saved with the microphone on, and
    // only there.
    auto voice_level = [&](const std::filesystem::path& p) {
        const auto x = test::decoded_audio(p);
        const size_t from = size_t((onset_t + 0.5) * 48'000);
        std::vector<float> span(x.begin() + long(std::min(from, x.size())), x.end());
        return test::tone_amplitude(span, 48'000, 440);
    };
    EXPECT_GT(voice_level(with_mic.path), 0.05);
    EXPECT_LT(voice_level(without_mic.path), 0.005);
}

TEST_F(RecordingAvTest, TheVideoRingKeepsTheClipLengthPlusFiveSecondsFromAKeyframe) {
    SessionPtr session = start_screen_session(1'000'000, 360, false);
    ASSERT_TRUE(session);
    std::this_thread::sleep_for(std::chrono::seconds(18));
    {
        auto ring = session->ring->lock();
        ASSERT_FALSE(ring->packets.empty());
        const int64_t newest = ring->packets.back().time, oldest = ring->packets.front().time;
        EXPECT_TRUE(ring->packets.front().keyframe);
        EXPECT_GE(oldest, newest - ring_window(10));
        // Trimmed at the keyframe after the cut: one keyframe a second.
        EXPECT_GE(newest - oldest, ring_window(10) - 12'000'000);
        for (size_t k = 1; k < ring->packets.size(); ++k) EXPECT_GT(ring->packets[k].time, ring->packets[k - 1].time);
    }
    drop_recording_session(*session);
}

}  // namespace
}  // namespace tarvo
