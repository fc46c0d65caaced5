// The bridge against the real OBS Studio of the system, run headless on the
// test X server with a prepared profile (WebSocket server on with a password
// in global.ini, replay buffer configured), and nginx's RTMP module as the
// ingest server that records what OBS streams.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testkit/child_process.h"
#include "testkit/media_probe.h"
#include "obs/obs_connection.h"
#include "obs/obs_auth.h"
#include "platform/clip_picture.h"
#include "platform/jpeg_codec.h"
#include "obs_bridge_harness.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kObsProgram = "/usr/bin/obs";
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
constexpr const char* kPassword = "e2e-secret";

uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Asks `ready` every 100 ms until it holds or `limit` passed.
template <class F>
bool wait_until(F ready, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// What nginx's FLV recording holds so far, read from its own tags: whether
// the H.264 configuration and a key frame came, and how far the pictures'
// own timestamps reach from that key frame. A tag still being written at the
// end of the file is left for the next look.
struct FlvPictures {
    bool avc_config = false;
    bool key_frame = false;
    uint32_t first_key_ms = 0;
    uint32_t last_ms = 0;
    int frames = 0;
    uint32_t span_ms() const { return key_frame ? last_ms - first_key_ms : 0; }
};

FlvPictures read_flv(const fs::path& file) {
    FlvPictures out;
    const std::string b = fs::exists(file) ? test::read_file(file) : std::string();
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i])); };
    if (b.size() < 13 || b.compare(0, 3, "FLV") != 0) return out;
    size_t pos = ((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) + 4;
    while (pos + 11 <= b.size()) {
        const uint32_t type = byte(pos);
        const size_t length = (byte(pos + 1) << 16) | (byte(pos + 2) << 8) | byte(pos + 3);
        const uint32_t ms = (byte(pos + 7) << 24) | (byte(pos + 4) << 16) | (byte(pos + 5) << 8) | byte(pos + 6);
        if (pos + 11 + length + 4 > b.size()) break;
        const size_t data = pos + 11;
        if (type == 9 && length >= 2 && (byte(data) & 0x0f) == 7) {
            const uint32_t frame_type = byte(data) >> 4;
            const uint32_t packet_type = byte(data + 1);
            if (packet_type == 0) out.avc_config = true;
            if (packet_type == 1) {
                if (frame_type == 1 && !out.key_frame) {
                    out.key_frame = true;
                    out.first_key_ms = ms;
                }
                if (out.key_frame) {
                    out.last_ms = ms;
                    ++out.frames;
                }
            }
        }
        pos += 11 + length + 4;
    }
    return out;
}

std::string describe(const FlvPictures& f) {
    return "configuration H.264 " + std::to_string(f.avc_config) + ", image clé " + std::to_string(f.key_frame) + ", " +
           std::to_string(f.frames) + " images sur " + std::to_string(f.span_ms()) + " ms";
}

class ObsStudioTest : public test::TempHomeTest {
protected:
    fs::path obs_config() const { return home() / ".config/obs-studio"; }

    void prepare_profile(uint16_t port) {
        fs::create_directories(obs_config() / "basic/profiles/Tarvo");
        fs::create_directories(obs_config() / "basic/scenes");
        fs::create_directories(out());
        test::write_file(obs_config() / "global.ini",
                         "[General]\nFirstRun=true\nEnableAutoUpdates=false\n"
                         "[Basic]\nProfile=Tarvo\nProfileDir=Tarvo\nSceneCollection=Tarvo\nSceneCollectionFile=Tarvo\n"
                         "[BasicWindow]\nSysTrayEnabled=false\n"
                         "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" +
                             std::to_string(port) + "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" + kPassword +
                             "\n");
        test::write_file(obs_config() / "basic/profiles/Tarvo/basic.ini",
                         "[General]\nName=Tarvo\n"
                         "[Video]\nBaseCX=320\nBaseCY=240\nOutputCX=320\nOutputCY=240\nFPSType=1\nFPSInt=30\n"
                         "[Output]\nMode=Simple\n"
                         "[SimpleOutput]\nFilePath=" +
                             out().string() +
                             "\nRecFormat=mkv\nRecFormat2=mkv\nRecQuality=Stream\nStreamEncoder=x264\nRecEncoder=x264\n"
                             "VBitrate=500\nABitrate=128\nRecRB=true\nRecRBTime=5\nRecRBSize=256\nPreset=ultrafast\n"
                             // A key frame every second. x264's own interval (250
                             // frames, 8 s here) leaves a stream that joins the
                             // replay buffer's running encoder without a single
                             // picture for its first seconds: OBS sends nothing
                             // before a key frame, and nginx's file stays empty.
                             "UseAdvanced=true\nx264Settings=keyint=30\n");
        test::write_file(obs_config() / "basic/profiles/Tarvo/service.json", kOwnService.dump());
        // One colour source, so that there are pictures to record.
        json scene = {
            {"name", "Tarvo"},
            {"current_scene", "Scene"},
            {"current_program_scene", "Scene"},
            {"scene_order", json::array({{{"name", "Scene"}}})},
            {"sources",
             json::array({{{"id", "scene"},
                           {"versioned_id", "scene"},
                           {"name", "Scene"},
                           {"settings", {{"id_counter", 1}, {"items", json::array({{{"name", "Fond"}, {"id", 1}, {"visible", true}}})}}}},
                          {{"id", "color_source"},
                           {"versioned_id", "color_source_v3"},
                           {"name", "Fond"},
                           {"settings", {{"color", 4278255360u}, {"width", 320}, {"height", 240}}}}})},
        };
        test::write_file(obs_config() / "basic/scenes/Tarvo.json", scene.dump());
    }

    fs::path out() const { return tmp_.path() / "obs-out"; }
    fs::path recordings() const { return tmp_.path() / "rtmp-rec"; }

    void start_nginx(uint16_t port) {
        fs::create_directories(recordings());
        const fs::path conf = tmp_.path() / "nginx.conf";
        test::write_file(conf, "load_module " + std::string(kRtmpModule) +
                                   ";\ndaemon off;\nmaster_process off;\npid " + (tmp_.path() / "nginx.pid").string() +
                                   ";\nerror_log " + (tmp_.path() / "nginx.err").string() +
                                   " info;\nevents {}\nrtmp {\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                                   ";\n  application live {\n   live on;\n   record all;\n   record_path " +
                                   recordings().string() + ";\n  }\n }\n}\n");
        nginx_.emplace(kNginx, std::vector<std::string>{"nginx", "-e", (tmp_.path() / "nginx.err").string(), "-c",
                                                         conf.string()});
    }

    void start_obs() {
        const std::string command = "exec " + std::string(kObsProgram) + " --minimize-to-tray --disable-updater >" +
                                    test::shell_quote((tmp_.path() / "obs.log").string()) + " 2>&1";
        obs_.emplace("/bin/sh", std::vector<std::string>{"sh", "-c", command});
    }

    // OBS's answer to one request, asked on a connection of our own (null
    // when OBS cannot be reached or refuses).
    json obs_ask(uint16_t port, const std::string& request) {
        auto socket = platform::WebSocketClient::connect_loopback(port, 2s);
        if (!socket || !(*socket)->handshake("127.0.0.1:" + std::to_string(port), 5s).ok()) return {};
        ObsConnection c;
        c.socket = std::move(socket).value();
        c.clock = &clock_;
        ObsReply hello = obs_wait_op(c, 0);
        if (!hello.ok()) return {};
        const json& auth = (*hello.value)["d"]["authentication"];
        json identify = {{"rpcVersion", 1},
                         {"authentication", obs_auth_string(kPassword, auth["salt"].get<std::string>(),
                                                            auth["challenge"].get<std::string>())}};
        if (obs_send(c, {{"op", 1}, {"d", identify}}) || !obs_wait_op(c, 2).ok()) return {};
        ObsReply answer = obs_request(c, request, json::object());
        return answer.value.value_or(json());
    }

    const json kOwnService = {{"type", "rtmp_custom"}, {"settings", {{"server", "rtmp://127.0.0.1:1/own"}, {"key", "own-key"}}}};
    test::SteppingClock clock_;
    std::optional<test::ChildProcess> nginx_;
    std::optional<test::ChildProcess> obs_;
};

TEST_F(ObsStudioTest, ClipsAndTheLiveGoThroughTheRealOBS) {
    const char* display = std::getenv("DISPLAY");
    TARVO_REQUIRE_PEER(display && *display, "serveur X (Xvfb)");
    TARVO_REQUIRE_PEER(fs::exists(kObsProgram), "OBS Studio (obs-studio)");
    TARVO_REQUIRE_PEER(fs::exists(kNginx) && fs::exists(kRtmpModule), "nginx et son module RTMP");

    const uint16_t obs_port = free_port();
    const uint16_t rtmp_port = free_port();
    prepare_profile(obs_port);
    start_nginx(rtmp_port);
    start_obs();

    // The real clock: retries every 5 s until OBS listens.
    test::ObsBridge bridge(std::nullopt);
    struct RealClock : Sleeper {
        bool sleep_for(std::chrono::milliseconds d) override {
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 5s));
            return !stop;
        }
        uint64_t unix_seconds() override { return real_sleeper()->unix_seconds(); }
        int64_t monotonic_millis() override { return real_sleeper()->monotonic_millis(); }
        std::atomic<bool> stop{false};
    };
    auto [tx, rx] = unbounded_channel<EngineCommand>();
    RealClock real;
    std::atomic<bool> ended{false};
    std::thread thread([&, rx = std::move(rx)]() mutable {
        run_obs_bridge(ObsLinks{bridge.config, rx, bridge.flag, bridge.proxy, real,
                                [](std::string_view) { return std::string("Skarnel"); }});
        ended = true;
    });
    struct Join {
        std::thread& t;
        RealClock& c;
        std::optional<Sender<EngineCommand>>& tx;
        ~Join() {
            c.stop = true;
            tx.reset();
            if (t.joinable()) t.join();
        }
    };
    std::optional<Sender<EngineCommand>> sender(std::move(tx));
    Join join{thread, real, sender};

    auto ready = bridge.wait_status("Prêt : tampon de relecture actif", 90s);
    ASSERT_TRUE(ready) << bridge.statuses() << "\n" << test::read_file(tmp_.path() / "obs.log");
    EXPECT_TRUE(ready->recording);

    // Three seconds of pictures in the buffer by OBS's own frame count, then a clip.
    auto frames = [&] {
        const json stats = obs_ask(obs_port, "GetStats");
        return stats.is_object() ? stats.value("outputTotalFrames", int64_t{0}) : int64_t{0};
    };
    const int64_t frames_at_ready = frames();
    ASSERT_TRUE(wait_until([&] { return frames() >= frames_at_ready + 90; }, 60s))
        << "OBS n'avance pas : " << frames_at_ready << " images";
    sender->send(engine_cmd::SaveClip{"hotkey", {}});
    auto clip = bridge.wait<engine_ev::ClipSaved>(1, 30s);
    ASSERT_TRUE(clip) << bridge.statuses();
    EXPECT_EQ(clip->trigger, "hotkey");
    EXPECT_EQ(clip->game, "Skarnel");
    EXPECT_EQ(fs::path(clip->path).parent_path(), out());
    auto video = test::probe(clip->path, "-select_streams v:0 -show_entries stream=codec_name,width,height");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], "320");
    EXPECT_EQ(test::probe(clip->path, "-show_entries format=format_name")["format_name"], "matroska,webm");
    // Its card picture, decoded as the clip list decodes it: OBS's green
    // colour source, not a black box.
    auto jpeg = platform::clip_picture_jpeg(clip->path, 1.0, 320, 180);
    ASSERT_TRUE(jpeg) << jpeg.error().text();
    std::vector<uint8_t> bgrx(240 * 180 * 4);
    ASSERT_TRUE(platform::decode_jpeg_bgrx(*jpeg, 240, 180, bgrx.data()).ok());
    const uint8_t* middle = &bgrx[(90 * 240 + 120) * 4];
    EXPECT_GT(middle[1], 180) << "green";
    EXPECT_LT(middle[0], 80) << "blue";
    EXPECT_LT(middle[2], 80) << "red";

    // The live: OBS streams to nginx under our key, then gets its own service back.
    const std::string ingest = "rtmp://127.0.0.1:" + std::to_string(rtmp_port) + "/live";
    sender->send(engine_cmd::StartStream{ingest, "tarvo-e2e", "720p60", 0});
    ASSERT_TRUE(bridge.wait<engine_ev::LiveStarted>(1, 30s)) << bridge.statuses();
    EXPECT_EQ(obs_ask(obs_port, "GetStreamServiceSettings")["streamServiceSettings"]["key"], "tarvo-e2e");
    // The live is stopped once nginx's recording holds two seconds of
    // pictures from a key frame on, by the recording's own timestamps.
    const fs::path flv = recordings() / "tarvo-e2e.flv";
    ASSERT_TRUE(wait_until([&] { return read_flv(flv).span_ms() >= 2000; }, 60s))
        << describe(read_flv(flv)) << "\n" << test::read_file(tmp_.path() / "nginx.err");
    sender->send(engine_cmd::StopStream{});
    auto ended_live = bridge.wait<engine_ev::LiveEnded>(1, 30s);
    ASSERT_TRUE(ended_live);
    EXPECT_EQ(ended_live->error, std::nullopt);
    // nginx closes the recording before it logs the publisher's disconnection.
    EXPECT_TRUE(wait_until(
        [&] { return test::read_file(tmp_.path() / "nginx.err").find(" disconnect, client") != std::string::npos; }, 30s))
        << test::read_file(tmp_.path() / "nginx.err");

    json service;
    // OBS gets its own service back once its stream output reported the stop.
    wait_until(
        [&] {
            service = obs_ask(obs_port, "GetStreamServiceSettings");
            return service.is_object() && service["streamServiceSettings"].is_object() &&
                   service["streamServiceSettings"].value("key", "") == "own-key";
        },
        20s);
    EXPECT_EQ(service["streamServiceType"], "rtmp_custom");
    EXPECT_EQ(service["streamServiceSettings"]["server"], "rtmp://127.0.0.1:1/own");
    EXPECT_EQ(service["streamServiceSettings"]["key"], "own-key");
    ASSERT_TRUE(fs::exists(flv)) << test::read_file(tmp_.path() / "nginx.err");
    const FlvPictures recorded = read_flv(flv);
    EXPECT_TRUE(recorded.avc_config && recorded.span_ms() >= 2000) << describe(recorded);
    auto stream = test::probe(flv, "-select_streams v:0 -show_entries stream=codec_name,width,height");
    EXPECT_EQ(stream["codec_name"], "h264");
    EXPECT_EQ(stream["width"], "320");
}

}  // namespace
}  // namespace tarvo
