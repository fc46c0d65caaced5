// The sound server going away and coming back during a recording: a private
// PulseAudio server (the shared one of the other tests stays untouched) is
// killed and started again while a session records the screen and its sound.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "testkit/child_process.h"
#include "testkit/media_probe.h"
#include "testkit/playback_capture.h"
#include "testkit/run_tool.h"
#include "engine/clip_writer.h"
#include "engine/recording_session.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// PulseAudio on a socket of the test's own, with the same sinks as the rig's.
class PrivateSoundServer {
public:
    explicit PrivateSoundServer(const fs::path& dir) : dir_(dir) { fs::create_directories(dir_ / "runtime"); }
    std::string address() const { return "unix:" + (dir_ / "native").string(); }

    bool start() {
        setenv("PULSE_RUNTIME_PATH", (dir_ / "runtime").c_str(), 1);
        // Off the session bus, whose sound-server name the rig's server holds,
        // and off the display, through which D-Bus would start a bus for it
        // that the private servers of other tests would then share.
        test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        test::ScopedEnv no_display("DISPLAY", std::nullopt);
        server_ = std::make_unique<test::ChildProcess>(
            "/usr/bin/pulseaudio",
            std::vector<std::string>{"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                     "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string(),
                                     "--load=module-null-sink sink_name=tarvo_pc rate=48000 channels=2",
                                     "--load=module-null-sink sink_name=tarvo_mic rate=48000 channels=2",
                                     "--load=module-always-sink"});
        for (int i = 0; i < 200; ++i) {
            if (pactl("info").exit_code == 0) {
                pactl("set-default-sink tarvo_pc");
                pactl("set-default-source tarvo_mic.monitor");
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // SIGKILL: the server is gone at once, its clients see their connection fail.
    void kill() {
        ::kill(server_->pid(), SIGKILL);
        server_.reset();
        fs::remove(dir_ / "native");
    }
    test::ToolResult pactl(const std::string& args) const {
        return test::run_tool("pactl -s " + test::shell_quote(address()) + " " + args + " 2>&1");
    }

private:
    fs::path dir_;
    std::unique_ptr<test::ChildProcess> server_;
};

int64_t frames_written(AudioRing& ring) {
    std::lock_guard lock(ring.mutex);
    return ring.written;
}

// Waits until the ring has taken `more` frames beyond `from`.
bool ring_grows(AudioRing& ring, int64_t from, int64_t more, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (frames_written(ring) >= from + more) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class SoundServerRestartTest : public test::TempHomeTest {};

TEST_F(SoundServerRestartTest, TheRecordingGoesOnAndItsSoundComesBack) {
    const char* display = std::getenv("DISPLAY");
    TARVO_REQUIRE_PEER(display && *display, "serveur X (DISPLAY)");
    TARVO_REQUIRE_PEER(fs::exists("/usr/bin/pulseaudio") && test::tool_available("pactl"), "pulseaudio");
    TARVO_REQUIRE_PEER(test::tool_available("ffprobe"), "ffprobe");
    PrivateSoundServer sound(tmp_.path() / "pulse");
    env_.set("PULSE_RUNTIME_PATH", (tmp_.path() / "pulse" / "runtime").string());
    ASSERT_TRUE(sound.start());
    env_.set("PULSE_SERVER", sound.address());

    CaptureSettings settings;
    settings.fps = 30;
    settings.bitrate = 2'000'000;
    settings.max_height = 360;
    settings.clip_seconds = 10;
    settings.buffer_seconds = 10;
    auto started = start_capture(0, settings, true);
    ASSERT_TRUE(std::holds_alternative<SessionPtr>(started)) << std::get<std::string>(started);
    SessionPtr session = std::move(std::get<SessionPtr>(started));

    // Both rings take the null sinks' silence as it comes, on the server's clock.
    ASSERT_TRUE(ring_grows(*session->pc_sound, frames_written(*session->pc_sound), 48'000, 20s));
    ASSERT_TRUE(ring_grows(*session->microphone, frames_written(*session->microphone), 48'000, 20s));

    sound.kill();
    const auto killed_at = std::chrono::steady_clock::now();
    // The capture threads meet the lost server and say so in the log.
    const fs::path log = data() / "tarvostudio.log";
    const auto logged = [&] { return fs::exists(log) && test::read_file(log).find("Son du PC : ") != std::string::npos; };
    for (int i = 0; i < 400 && !logged(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(logged()) << (fs::exists(log) ? test::read_file(log) : "(pas de journal)");
    const int64_t pc_gone = frames_written(*session->pc_sound);
    const int64_t mic_gone = frames_written(*session->microphone);

    ASSERT_TRUE(sound.start());
    EXPECT_TRUE(ring_grows(*session->pc_sound, pc_gone, 48'000, 30s)) << "the PC sound never came back";
    EXPECT_TRUE(ring_grows(*session->microphone, mic_gone, 48'000, 30s)) << "the microphone never came back";
    EXPECT_EQ(session_stop_reason(*session), std::nullopt);

    // The ring kept its pictures all along: the clip reaches back to before
    // the server went away.
    const fs::path clip = tmp_.path() / "clip.mp4";
    const double since_kill = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count();
    ASSERT_EQ(save_clip(clip_source(*session), clip, 10), std::nullopt);
    drop_recording_session(*session);
    const auto f = test::probe(clip, "-show_entries format=duration");
    ASSERT_TRUE(f.count("duration"));
    EXPECT_GT(std::stod(f.at("duration")), std::min(since_kill + 0.5, 9.0));
    EXPECT_EQ(test::probe(clip, "-select_streams a:0 -show_entries stream=codec_name")["codec_name"], "aac");
    sound.kill();
}

// The server killed while the reader holds a fragment it has taken and not
// yet handed back: the client's calls still return (with the stream's
// error) and the device can be let go. The server shares its sound through
// memory here, as on a desktop; the client's loop, once it meets the lost
// connection, waits for every shared block to be let go.
TEST_F(SoundServerRestartTest, AServerGoneWhileAFragmentIsHeldLeavesTheReaderFree) {
    TARVO_REQUIRE_PEER(fs::exists("/usr/bin/pulseaudio") && test::tool_available("pactl"), "pulseaudio");
    PrivateSoundServer sound(tmp_.path() / "pulse");
    env_.set("PULSE_RUNTIME_PATH", (tmp_.path() / "pulse" / "runtime").string());
    ASSERT_TRUE(sound.start());
    env_.set("PULSE_SERVER", sound.address());

    auto dev = std::make_shared<test::PlaybackCapture>();
    const std::string opened = dev->open();
    ASSERT_EQ(opened, "");

    // A fragment taken and held, as the reader holds it while it converts it.
    bool held = false;
    for (int i = 0; i < 100 && !held; ++i) {
        dev->capture->wait_for_data(100ms);
        auto size = dev->capture->next_packet_size();
        ASSERT_TRUE(size) << size.error().message;
        held = *size > 0;
    }
    ASSERT_TRUE(held) << "no sound from the null sink's monitor";
    auto packet = dev->capture->get_buffer();
    ASSERT_TRUE(packet) << packet.error().message;

    sound.kill();
    // The reader goes on on a thread of its own, which keeps the device: a
    // reader stuck for good fails the test instead of hanging it.
    auto done = std::make_shared<std::promise<bool>>();
    auto finished = done->get_future();
    std::thread([dev, done] {
        // (The held fragment and what came after it stay readable, so the
        // waits return at once: the reader gives up after a time, not a count.)
        bool failed = false;
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             !failed && std::chrono::steady_clock::now() < until;) {
            dev->capture->wait_for_data(20ms);
            failed = !dev->capture->next_packet_size();
        }
        dev->capture->release_buffer(0);
        dev->close();
        done->set_value(failed);
    }).detach();
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready) << "the reader waits for ever on the lost server";
    EXPECT_TRUE(finished.get()) << "the stream never said its server was gone";
}

}  // namespace
}  // namespace tarvo
