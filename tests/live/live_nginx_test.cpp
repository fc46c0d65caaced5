// The real recording session on the virtual screen (x264) publishing live to
// Debian's nginx with its RTMP module, whose recordings ffprobe reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "testkit/media_probe.h"
#include "engine/recording_session.h"
#include "testkit/run_tool.h"
#include "live/stream_control.h"
#include "rtmp_peers.h"
#include "testkit/testkit.h"
// Last: Xlib's macros (Status, None…) would clash with the program's names.
#include "../engine/x_painter.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

bool display_present() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

template <class F>
bool wait_until(F ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

using test::packet_times;
std::vector<double> video_times(const std::filesystem::path& flv) { return packet_times(flv, "v"); }

// A window beside the visible screen, repainted with the tenths of a second
// since it was made, written as ten black or white stripes (Gray code, most
// significant bit first) across the middle of the window: every picture of a
// recording of it tells when it was captured.
class PictureClock {
public:
    static constexpr int kWidth = 640;
    static constexpr int kHeight = 360;
    static constexpr int kBits = 10;

    PictureClock() {
        if (!painter_.ok()) return;
        window_ = painter_.create_window(2100, 100, kWidth, kHeight);
        painter_.fill(window_, 0, 0, kWidth, kHeight, test::Rgb{90, 90, 90});
        start_ = std::chrono::steady_clock::now();
        paint(0);
        thread_ = std::thread([this] {
            int shown = 0;
            while (!done_) {
                const int t = now();
                if (t != shown) paint(shown = t);
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~PictureClock() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (window_) painter_.destroy(window_);
    }
    bool ok() const { return window_ != 0; }
    uint64_t window() const { return window_; }
    // The tick shown now.
    int now() const { return static_cast<int>((std::chrono::steady_clock::now() - start_) / 100ms); }

    // The tick of each picture of a recording, in file order: the middle row
    // of every decoded picture, read at the stripes' centres.
    static std::vector<int> recorded(const std::filesystem::path& flv) {
        auto size = test::probe(flv, "-select_streams v:0 -show_entries stream=width");
        const int width = std::atoi(size["width"].c_str());
        if (width <= 0) return {};
        auto r = test::run_tool("ffmpeg -v error -i " + test::shell_quote(flv.string()) +
                                " -an -vsync passthrough -vf format=gray,crop=iw:1:0:ih/2 -f rawvideo -");
        std::vector<int> ticks;
        for (size_t at = 0; at + size_t(width) <= r.out.size(); at += size_t(width)) {
            int gray = 0;
            for (int bit = 0; bit < kBits; ++bit) {
                const int x = stripe_left(bit, width) + stripe_width(width) / 2;
                gray = gray << 1 | (static_cast<uint8_t>(r.out[at + size_t(x)]) > 128 ? 1 : 0);
            }
            int tick = gray;
            for (int shift = gray >> 1; shift; shift >>= 1) tick ^= shift;
            ticks.push_back(tick);
        }
        return ticks;
    }

private:
    // The stripes fill the middle 60 % of the width.
    static int stripe_width(int width) { return width * 6 / 100; }
    static int stripe_left(int bit, int width) { return width * 20 / 100 + bit * stripe_width(width); }

    // The tick in Gray code, one stripe at a time: a picture captured while
    // the stripes change reads as the tick before or the tick after.
    void paint(int tick) {
        const int gray = tick ^ (tick >> 1);
        for (int bit = 0; bit < kBits; ++bit) {
            const bool on = (gray >> (kBits - 1 - bit)) & 1;
            const uint8_t v = on ? 255 : 0;
            painter_.fill(window_, stripe_left(bit, kWidth), 0, stripe_width(kWidth), kHeight, test::Rgb{v, v, v});
        }
    }

    test::XPainter painter_;
    Window window_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class LiveNginxTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER(display_present(), "X display");
        TARVO_REQUIRE_PEER(test::nginx_rtmp_available(), "nginx with its RTMP module");
        TARVO_REQUIRE_PEER(test::tool_available("ffprobe"), "ffprobe");
        nginx = std::make_unique<test::NginxRtmp>(tmp_.path() / "nginx");
        ASSERT_TRUE(nginx->running()) << nginx->error_log();
    }

    // A cheap session on the screen (or a window): 30 frames a second, at
    // most 360 lines.
    SessionPtr start_session(uint64_t window = 0) {
        CaptureSettings s;
        s.fps = 30;
        s.bitrate = 1'000'000;
        s.max_height = 360;
        s.clip_seconds = 10;
        s.buffer_seconds = 10;
        auto started = start_capture(window, s, false);
        if (auto* error = std::get_if<std::string>(&started)) {
            ADD_FAILURE() << *error;
            return nullptr;
        }
        return std::move(std::get<SessionPtr>(started));
    }

    // The newest packet's time on the session clock (100 ns).
    static int64_t newest_packet(RecordingSession& s) {
        auto ring = s.ring->lock();
        return ring->packets.empty() ? 0 : ring->packets.back().time;
    }
    // Waits until the capture has produced `seconds` more of video.
    static bool wait_media(RecordingSession& s, int64_t seconds) {
        const int64_t from = newest_packet(s);
        return wait_until([&] { return newest_packet(s) - from >= seconds * 10'000'000; }, 60s);
    }
    std::string log() const { return test::read_file(data() / "tarvostudio.log"); }
    // Waits for nginx to close its recordings (after the publisher left).
    bool wait_recordings(size_t n) {
        return wait_until(
            [&] {
                auto files = nginx->recordings();
                if (files.size() < n) return false;
                return std::all_of(files.begin(), files.end(), [](const auto& f) {
                    return !test::probe(f, "-select_streams a:0 -show_entries stream=codec_name").empty();
                });
            },
            30s);
    }

    // The number of connections the log announces.
    size_t connections() const {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = 0; (at = l.find("Live : connecté à", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    // Streams the picture clock, stops nginx for a few seconds (the first
    // reconnection attempt meets nobody), then reads both recordings back:
    // the second starts at the (delayed) present, with its sound, and shows
    // no picture from before the outage.
    void outage_resumes_at_the_present(uint32_t delay_s) {
        PictureClock clock;
        ASSERT_TRUE(clock.ok());
        SessionPtr session = start_session(clock.window());
        ASSERT_TRUE(session);
        start_stream(*session, StreamTarget{nginx->url(), "reprise", delay_s});
        ASSERT_TRUE(wait_until([&] { return session_stream_status(*session).connected; }, 60s)) << log();
        ASSERT_TRUE(wait_media(*session, 2));
        EXPECT_FALSE(session_stream_status(*session).reconnecting);

        nginx->stop();
        ASSERT_TRUE(wait_until([&] { return session_stream_status(*session).reconnecting; }, 30s)) << log();
        ASSERT_TRUE(wait_until([&] { return log().find("Live : reconnexion 2 ratée") != std::string::npos; }, 30s))
            << log();
        const int restarted = clock.now();
        ASSERT_TRUE(nginx->start()) << nginx->error_log();
        ASSERT_TRUE(wait_until([&] { return connections() >= 2; }, 30s)) << log();
        const int reconnected = clock.now();
        ASSERT_TRUE(wait_until([&] { return !session_stream_status(*session).reconnecting; }, 10s));
        ASSERT_TRUE(wait_media(*session, 3));
        EXPECT_EQ(session_stream_status(*session).error, std::nullopt);
        stop_session_stream(*session);
        ASSERT_TRUE(wait_recordings(2)) << nginx->error_log();
        drop_recording_session(*session);

        const auto files = nginx->recordings();
        ASSERT_EQ(files.size(), 2u);
        const auto before = PictureClock::recorded(files[0]);
        const auto after = PictureClock::recorded(files[1]);
        ASSERT_FALSE(before.empty());
        ASSERT_FALSE(after.empty());
        // The clock reads right: the first recording runs forward.
        EXPECT_TRUE(std::is_sorted(before.begin(), before.end()));
        const int last_before = *std::max_element(before.begin(), before.end());
        size_t repeated = 0;
        for (int tick : after) repeated += tick <= last_before ? 1 : 0;
        EXPECT_EQ(repeated, 0u) << "pictures of the second recording shown before the outage (last tick "
                                << last_before << ", first after " << after.front() << ")";
        EXPECT_TRUE(std::is_sorted(after.begin(), after.end()));
        // It starts at the present less the delay: nothing older, and (with a
        // delay) not the real present either.
        const int delay_ticks = static_cast<int>(delay_s) * 10;
        EXPECT_GE(after.front(), reconnected - delay_ticks - 5)
            << "restarted at " << restarted << ", reconnected at " << reconnected;
        if (delay_s > 0) {
            EXPECT_LE(after.front(), reconnected - delay_ticks + 15) << "reconnected at " << reconnected;
        }

        // Sound from its first second, and on to the end.
        const auto video = video_times(files[1]);
        const auto sound = packet_times(files[1], "a");
        ASSERT_FALSE(video.empty());
        ASSERT_FALSE(sound.empty());
        EXPECT_LT(video.front(), 0.1);
        EXPECT_LT(sound.front() - video.front(), 1.0);
        EXPECT_GT(sound.back(), video.back() - 1.0);
    }

    test::ScopedEnv software{"TARVO_STUDIO_SOFTWARE_ENCODER", "1"};
    std::unique_ptr<test::NginxRtmp> nginx;
};

TEST_F(LiveNginxTest, PublishedStreamIsRecordedAsH264AndAac) {
    SessionPtr session = start_session();
    ASSERT_TRUE(session);
    const uint64_t skipped_before = session->skipped->load();
    start_stream(*session, StreamTarget{nginx->url(), "cle_secrete", 0});
    ASSERT_TRUE(wait_until([&] { return session_stream_status(*session).connected; }, 60s))
        << session_stream_status(*session).error.value_or("") << "\n" << log();
    ASSERT_TRUE(wait_media(*session, 4));
    EXPECT_EQ(session_stream_status(*session).error, std::nullopt);
    uint32_t width = 0, height = 0;
    {
        auto ring = session->ring->lock();
        width = ring->width;
        height = ring->height;
    }
    stop_session_stream(*session);
    EXPECT_FALSE(session_stream_status(*session).running);
    // Frames the capture itself skipped on a loaded machine never reach the
    // stream: the publisher answers for the ones that were encoded.
    const uint64_t skipped = session->skipped->load() - skipped_before;
    double widest_ring_gap = 0;
    {
        auto ring = session->ring->lock();
        for (size_t i = 1; i < ring->packets.size(); ++i)
            widest_ring_gap = std::max(widest_ring_gap, (ring->packets[i].time - ring->packets[i - 1].time) / 1e7);
    }
    ASSERT_TRUE(wait_recordings(1)) << nginx->error_log();

    const auto files = nginx->recordings();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].filename().string().find("cle_secrete"), std::string::npos);  // nginx names it by the key
    auto v = test::probe(files[0], "-select_streams v:0 -show_entries stream=codec_name,width,height");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["width"], std::to_string(width));
    EXPECT_EQ(v["height"], std::to_string(height));
    EXPECT_EQ(test::sound_format(files[0]), "aac 48000 2");

    // Video times start at 0, increase and leave no gap of more than a few frames.
    const auto times = video_times(files[0]);
    ASSERT_GE(times.size() + skipped, 90u) << skipped << " skipped by the capture";
    EXPECT_LT(times.front(), 0.1);
    const double allowed_gap = std::max(0.25, widest_ring_gap + 0.05);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GT(times[i], times[i - 1]) << i;
        EXPECT_LT(times[i] - times[i - 1], allowed_gap) << i << " (widest gap in the capture " << widest_ring_gap << " s)";
    }
    EXPECT_GE(times.back(), 3.5);

    // The key stays out of the log.
    EXPECT_NE(log().find("Live : connecté à " + nginx->url()), std::string::npos);
    EXPECT_EQ(log().find("cle_secrete"), std::string::npos);
    drop_recording_session(*session);
}

TEST_F(LiveNginxTest, DelayHoldsTheStreamBack) {
    SessionPtr session = start_session();
    ASSERT_TRUE(session);
    const int64_t before = newest_packet(*session);
    start_stream(*session, StreamTarget{nginx->url(), "retard", 2});
    ASSERT_TRUE(wait_until([&] { return session_stream_status(*session).connected; }, 60s)) << log();
    // Connected only once the first packet taken was 2 s old on the session clock.
    EXPECT_GE(newest_packet(*session) - before, 20'000'000);
    EXPECT_NE(log().find("Live : retard de 2 s avant la diffusion"), std::string::npos);
    drop_recording_session(*session);
}

TEST_F(LiveNginxTest, UnknownApplicationIsRefused) {
    SessionPtr session = start_session();
    ASSERT_TRUE(session);
    start_stream(*session, StreamTarget{nginx->url("nope"), "k", 0});
    ASSERT_TRUE(wait_until([&] { return session_stream_status(*session).error.has_value(); }, 60s));
    const std::string error = *session_stream_status(*session).error;
    // nginx closes the connection on an application it does not know.
    EXPECT_EQ(error, "Twitch ne répond pas (fin de connexion inattendue)");
    EXPECT_NE(log().find("Live arrêté : " + error), std::string::npos);
    EXPECT_FALSE(session_stream_status(*session).connected);
    drop_recording_session(*session);
}

TEST_F(LiveNginxTest, ReconnectsAfterTheServerComesBack) {
    SessionPtr session = start_session();
    ASSERT_TRUE(session);
    start_stream(*session, StreamTarget{nginx->url(), "reprise", 0});
    ASSERT_TRUE(wait_until([&] { return session_stream_status(*session).connected; }, 60s)) << log();
    ASSERT_TRUE(wait_media(*session, 2));

    nginx->stop();
    ASSERT_TRUE(wait_until([&] { return log().find(", reconnexion…") != std::string::npos; }, 30s)) << log();
    // Whichever side meets the closed connection first tells it: the reader
    // ("coupé") or the next write ("envoi … impossible").
    EXPECT_TRUE(std::regex_search(
        log(), std::regex("Live : (Twitch a coupé la connexion|envoi vers Twitch impossible) \\(.*\\), reconnexion…")))
        << log();
    // The first attempt finds nobody (counted), then the server is back.
    ASSERT_TRUE(wait_until([&] { return log().find("Live : reconnexion 2 ratée (connexion à Twitch impossible") !=
                                        std::string::npos; },
                           30s))
        << log();
    ASSERT_TRUE(nginx->start()) << nginx->error_log();
    ASSERT_TRUE(wait_until([&] { return connections() >= 2; }, 30s)) << log();
    ASSERT_TRUE(wait_media(*session, 2));
    EXPECT_EQ(session_stream_status(*session).error, std::nullopt);
    stop_session_stream(*session);
    ASSERT_TRUE(wait_recordings(2)) << nginx->error_log();
    auto files = nginx->recordings();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(test::probe(files[1], "-select_streams v:0 -show_entries stream=codec_name")["codec_name"], "h264");
    // The second connection's timestamps start again at 0.
    const auto times = video_times(files[1]);
    ASSERT_FALSE(times.empty());
    EXPECT_LT(times.front(), 0.1);
    drop_recording_session(*session);
}

TEST_F(LiveNginxTest, AfterAnOutageTheStreamResumesAtThePresentWithItsSound) { outage_resumes_at_the_present(0); }

TEST_F(LiveNginxTest, AfterAnOutageADelayedStreamResumesAtTheDelayedPresent) { outage_resumes_at_the_present(4); }

}  // namespace
}  // namespace tarvo
