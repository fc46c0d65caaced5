// Another local user floods the clip listener: thousands of connections
// that send nothing, or connections made and closed as fast as it can. The
// listener's threads and descriptors stay bounded, the window's player still
// gets every range it asks for, and a clip save (which needs file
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
#include <thread>
#include <vector>

#include "../engine/h264_units.h"
#include "clip_source.h"
#include "core/log.h"
#include "core/paths.h"
#include "engine/clip_naming.h"
#include "host/clip_http_listener.h"
#include "library/library.h"
#include "testkit/child_process.h"
#include "testkit/loopback_fetch.h"
#include "testkit/media_probe.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::fetch;

constexpr int kIdlePeers = 2000;
// What a desktop session gives a program by default.
constexpr rlim_t kDesktopFiles = 1024;

std::size_t count_entries(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
    return n;
}

// The flood program, run as another local user: it holds `count` idle
// connections (opening again each one the server ends) or connects and
// closes as fast as it can, until it is stopped (at most a minute).
class Flood {
public:
    Flood(const char* mode, uint16_t port, long amount)
        : child_("/usr/bin/setpriv", {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", TARVO_CONNECTION_FLOOD,
                                      mode, std::to_string(port), std::to_string(amount), "60"}) {}
    bool started() { return child_.started() && child_.read_line() == "ready"; }
    // Stops it; how many connections it made.
    long stop() {
        child_.close_input();
        const std::string made = child_.read_line();
        child_.stop();
        return made.empty() ? -1 : std::stol(made);
    }

private:
    test::ChildProcess child_;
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

// What the window's player asks while a flood goes on: `count` ranges of the
// clip over four connections at a time, as a media player seeks. Each answer
// that is not the exact range asked for is described.
std::vector<std::string> play_ranges(uint16_t port, const std::string& target, const std::string& body, int count) {
    constexpr int kAtOnce = 4;
    constexpr size_t kSpan = 200'000;
    std::vector<std::string> wrong[kAtOnce];
    std::vector<std::thread> players;
    for (int p = 0; p < kAtOnce; ++p) {
        players.emplace_back([&, p] {
            for (int i = p; i < count; i += kAtOnce) {
                const size_t from = (static_cast<size_t>(i) * 77'777) % (body.size() - kSpan);
                const size_t to = from + kSpan - 1;
                const std::string answer =
                    fetch(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + std::to_string(from) +
                                    "-" + std::to_string(to) + "\r\n\r\n");
                const auto end = answer.find("\r\n\r\n");
                const std::string what = "range " + std::to_string(from) + "-" + std::to_string(to) + ": ";
                if (end == std::string::npos) {
                    wrong[p].push_back(what + "no answer (" + std::to_string(answer.size()) + " bytes)");
                } else if (!answer.starts_with("HTTP/1.1 206 ") ||
                           answer.find("content-range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                       std::to_string(body.size()) + "\r\n") == std::string::npos) {
                    wrong[p].push_back(what + answer.substr(0, end));
                } else if (answer.compare(end + 4, std::string::npos, body, from, kSpan) != 0) {
                    wrong[p].push_back(what + "other bytes (" + std::to_string(answer.size() - end - 4) + ")");
                }
            }
        });
    }
    for (auto& t : players) t.join();
    std::vector<std::string> all;
    for (const auto& w : wrong) all.insert(all.end(), w.begin(), w.end());
    return all;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class IdleConnectionsTest : public test::TempHomeTest {
protected:
    void TearDown() override {
        if (!clip_.empty()) fs::remove(clip_);
    }

    // The clip the player asks for, in the clips folder (resolved once for
    // the process); the listener, and its baseline once every thread it will
    // ever use has started.
    void start_listener() {
        fs::create_directories(clips_folder());
        clip_ = clips_folder() / ("joueur-" + std::to_string(getpid()) + ".mp4");
        body_.resize(3 * 1024 * 1024);
        for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>(i * 13 % 251);
        test::write_file(clip_, body_);
        std::string error;
        listener_ = ClipHttpListener::start(error);
        ASSERT_TRUE(listener_) << error;
        const std::string& base = listener_->media_base();
        port_ = static_cast<uint16_t>(std::stoi(base.substr(17)));
        const std::string prefix = base.substr(base.find('/', 7));
        target_ = prefix + "clip?f=" + test::uri_component(clip_.string());
        ASSERT_FALSE(fetch(port_, "GET " + prefix + "x HTTP/1.1\r\nHost: x\r\n\r\n").empty());
        threads_ = count_entries("/proc/self/task");
        files_ = count_entries("/proc/self/fd");
    }

    // A fixed share, however many peers come: no thread more, a few dozen
    // descriptors at most.
    void expect_bounded(const char* when) {
        EXPECT_EQ(count_entries("/proc/self/task"), threads_) << when;
        EXPECT_LE(count_entries("/proc/self/fd"), files_ + 80) << when;
    }

    static void require_flood_peer() {
        TARVO_REQUIRE_PEER(getuid() == 0 && fs::exists("/usr/bin/setpriv"), "root and setpriv to run as nobody");
    }

    fs::path clip_;
    std::string body_;
    std::unique_ptr<ClipHttpListener> listener_;
    uint16_t port_ = 0;
    std::string target_;
    std::size_t threads_ = 0, files_ = 0;
};

// Another user holds two thousand silent connections and opens a new one for
// each that the listener ends: the listener sheds those, never the player's,
// and a clip save still finds its descriptors.
TEST_F(IdleConnectionsTest, TwoThousandIdlePeersStopNeitherThePlayerNorAClipSave) {
    TARVO_REQUIRE_PEER(test::tool_available("ffmpeg") && test::tool_available("ffprobe"), "ffmpeg/ffprobe");
    require_flood_peer();
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    ASSERT_GE(lim.rlim_max, static_cast<rlim_t>(kIdlePeers + 256)) << "the peer process cannot hold its connections";
    // The rings of a recording session, for the save.
    const auto units = test::make_h264_units(tmp_.path(), 4, 30, "320x180");
    ASSERT_FALSE(units.empty());
    const ClipSource source = test::clip_source_from_units(units, 30, 320, 180, 3);

    DesktopFileLimit limit;
    start_listener();
    Flood flood("idle", port_, kIdlePeers);
    ASSERT_TRUE(flood.started());
    expect_bounded("with the idle peers");

    EXPECT_EQ(joined(play_ranges(port_, target_, body_, 40)), "");
    expect_bounded("after the player's requests");

    // A clip save: its file, its log line.
    const fs::path folder = home() / "Videos" / "Tarvo Studio";
    const SavedClip saved = save_named_clip("Skarnel", "hotkey", folder, 1741554425,
                                            [&](const fs::path& path, uint32_t seconds) { return save_clip(source, path, seconds); });
    ASSERT_TRUE(saved.ok) << saved.error;
    const auto probe = test::probe(saved.path, "-show_entries format=duration");
    ASSERT_TRUE(probe.count("duration")) << saved.path;
    EXPECT_GT(std::stod(probe.at("duration")), 2.5);
    EXPECT_NE(test::read_file(data() / "tarvostudio.log").find("Clip écrit en "), std::string::npos);
    EXPECT_GE(flood.stop(), kIdlePeers);
}

// Another user connects and closes again as fast as it can while the player
// seeks: every range is answered whole.
TEST_F(IdleConnectionsTest, AConnectionChurnStopsNotThePlayer) {
    require_flood_peer();
    DesktopFileLimit limit;
    start_listener();
    Flood flood("churn", port_, 1'000'000);
    ASSERT_TRUE(flood.started());

    EXPECT_EQ(joined(play_ranges(port_, target_, body_, 40)), "");
    expect_bounded("during the churn");
    EXPECT_GT(flood.stop(), 1000);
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
