// Another local process opens thousands of connections to the clip listener
// and sends nothing. The listener's threads and descriptors stay bounded, the
// window's player still gets its clip, and a clip save (which needs file
// descriptors of the same process) still succeeds and is logged.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../engine/h264_units.h"
#include "clip_source.h"
#include "core/log.h"
#include "core/paths.h"
#include "engine/clip_naming.h"
#include "host/clip_http_listener.h"
#include "library/library.h"
#include "testkit/loopback_fetch.h"
#include "testkit/media_probe.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::connect_to;
using test::fetch;

constexpr int kIdlePeers = 2000;
// What a desktop session gives a program by default.
constexpr rlim_t kDesktopFiles = 1024;

std::size_t count_entries(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

// A process of its own that opens `count` idle connections to the port and
// holds them until its pipe closes; it says how many it opened.
class IdlePeers {
public:
    IdlePeers(uint16_t port, int count) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            rlimit lim{};
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(count) + 256);
            setrlimit(RLIMIT_NOFILE, &lim);
            int opened = 0;
            for (int i = 0; i < count; ++i) {
                if (connect_to(port) < 0) break;
                ++opened;
            }
            const std::string line = std::to_string(opened) + "\n";
            if (write(up[1], line.data(), line.size()) < 0) _exit(2);
            char c;
            while (read(down[0], &c, 1) > 0) {
            }
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        from_ = up[0];
        to_ = down[1];
    }
    ~IdlePeers() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // How many connections the peer opened; -1 when it did not say within a minute.
    int opened() {
        std::string text;
        char buf[32];
        pollfd p{from_, POLLIN, 0};
        while (text.find('\n') == std::string::npos && poll(&p, 1, 60'000) > 0) {
            const ssize_t n = read(from_, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text.find('\n') == std::string::npos ? -1 : std::stoi(text);
    }

private:
    pid_t pid_ = -1;
    int from_ = -1, to_ = -1;
};

// The process's descriptor limit lowered to a desktop's for the test.
class DesktopFileLimit {
public:
    DesktopFileLimit() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lower = saved_;
        lower.rlim_cur = std::min(saved_.rlim_cur, kDesktopFiles);
        setrlimit(RLIMIT_NOFILE, &lower);
    }
    ~DesktopFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

class IdleConnectionsTest : public test::TempHomeTest {};

TEST_F(IdleConnectionsTest, TwoThousandIdlePeersStopNeitherThePlayerNorAClipSave) {
    TARVO_REQUIRE_PEER(test::tool_available("ffmpeg") && test::tool_available("ffprobe"), "ffmpeg/ffprobe");
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    ASSERT_GE(lim.rlim_max, static_cast<rlim_t>(kIdlePeers + 256)) << "the peer process cannot hold its connections";

    // The clip the player asks for, in the clips folder (resolved once for the process).
    fs::create_directories(clips_folder());
    const fs::path clip = clips_folder() / "joueur.mp4";
    std::string body(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 % 251);
    test::write_file(clip, body);
    // The rings of a recording session, for the save.
    const auto units = test::make_h264_units(tmp_.path(), 4, 30, "320x180");
    ASSERT_FALSE(units.empty());
    const ClipSource source = test::clip_source_from_units(units, 30, 320, 180, 3);

    DesktopFileLimit limit;
    std::string error;
    auto listener = ClipHttpListener::start(error);
    ASSERT_TRUE(listener) << error;
    const std::string& base = listener->media_base();
    const auto port = static_cast<uint16_t>(std::stoi(base.substr(17)));
    const std::string prefix = base.substr(base.find('/', 7));
    // Asks once, so that every thread the listener will ever use has started.
    ASSERT_FALSE(fetch(port, "GET " + prefix + "x HTTP/1.1\r\nHost: x\r\n\r\n").empty());
    const std::size_t threads = count_entries("/proc/self/task");
    const std::size_t files = count_entries("/proc/self/fd");

    IdlePeers peers(port, kIdlePeers);
    ASSERT_EQ(peers.opened(), kIdlePeers);

    // A fixed share, however many peers wait: no thread more, a few dozen
    // descriptors at most.
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    EXPECT_LE(count_entries("/proc/self/fd"), files + 40);

    // The window's player: a range of the clip, whole and exact.
    const std::string answer =
        fetch(port, "GET " + prefix + "clip?f=" + test::uri_component(clip.string()) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1000-\r\n\r\n");
    const auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << "no answer";
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 206 ")) << answer.substr(0, end);
    EXPECT_TRUE(answer.substr(end + 4) == body.substr(1000));

    // A clip save: its file, its log line.
    const fs::path folder = home() / "Videos" / "Tarvo Studio";
    const SavedClip saved = save_named_clip("Skarnel", "hotkey", folder, 1741554425,
                                            [&](const fs::path& path, uint32_t seconds) { return save_clip(source, path, seconds); });
    ASSERT_TRUE(saved.ok) << saved.error;
    const auto probe = test::probe(saved.path, "-show_entries format=duration");
    ASSERT_TRUE(probe.count("duration")) << saved.path;
    EXPECT_GT(std::stod(probe.at("duration")), 2.5);
    EXPECT_NE(test::read_file(data() / "tarvostudio.log").find("Clip écrit en "), std::string::npos);
    fs::remove(clip);
}

// A save that cannot open its file, every descriptor taken, fails with the
// writer's text and says so; nothing is left in the clips folder.
TEST_F(IdleConnectionsTest, ASaveWithoutAFreeDescriptorFailsAndSaysSo) {
    const auto units = test::make_h264_units(tmp_.path(), 2, 30, "320x180");
    TARVO_REQUIRE_PEER(!units.empty(), "ffmpeg");
    const ClipSource source = test::clip_source_from_units(units, 30, 320, 180, 2);
    const fs::path folder = home() / "Videos" / "Tarvo Studio";
    fs::create_directories(folder);
    write_log("avant");  // the log, open before the table fills

    SavedClip saved;
    {
        DesktopFileLimit limit;
        std::vector<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
        saved = save_named_clip("Skarnel", "hotkey", folder, 1741554425,
                                [&](const fs::path& path, uint32_t seconds) { return save_clip(source, path, seconds); });
        for (int fd : taken) close(fd);
    }
    EXPECT_FALSE(saved.ok);
    EXPECT_TRUE(saved.error.starts_with("Écriture du clip impossible (création du fichier : ")) << saved.error;
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_NE(test::read_file(data() / "tarvostudio.log").find("Clip raté : " + saved.error), std::string::npos)
        << test::read_file(data() / "tarvostudio.log");
}

}  // namespace
}  // namespace tarvo
