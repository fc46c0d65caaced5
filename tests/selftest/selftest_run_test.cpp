// The self-test as a person runs it: in this process when no window is found,
// and the built program under the test X and sound servers, recording the
// window of a small X client whose executable is named "skarnel-test", and
// the window of a real SDL2 program (ffplay).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "app/selftest.h"
#include "testkit/child_process.h"
#include "testkit/media_probe.h"
#include "testkit/run_tool.h"
#include "engine/third_party_clients.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::run_tool;
using test::shell_quote;
using test::tool_available;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class SelftestRunTest : public test::TempHomeTest {
protected:
    std::string report() const { return test::read_file(data() / "selftest.txt"); }
};

TEST_F(SelftestRunTest, NoWindowForTheNamedProcessEndsAfterTwoLines) {
    // An earlier run's results, which this run's report must not stand beside.
    for (const char* name : {"selftest.txt", "selftest.h264", "selftest.mp4", "selftest.png"})
        test::write_file(data() / name, "earlier run\n");
    const std::vector<std::string> args = {"0", "zz-aucun-processus"};
    run_selftest(args);
    for (const char* name : {"selftest.h264", "selftest.mp4", "selftest.png"})
        EXPECT_FALSE(fs::exists(data() / name)) << name;
    const auto lines = lines_of(report());
    ASSERT_EQ(lines.size(), 2u) << report();
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Encodeurs : \[(".*")?\])"))) << lines[0];
    EXPECT_EQ(lines[1], "Fenêtre « zz-aucun-processus » introuvable");
    EXPECT_EQ(report().back(), '\n');
    EXPECT_FALSE(fs::exists(data() / "selftest.mp4"));
}

TEST_F(SelftestRunTest, WithoutAProcessNameTheSettingNamesIt) {
    Config config = default_config();
    config.game_process = "zz-jeu-absent";
    save_config(config);
    run_selftest({});
    const auto lines = lines_of(report());
    ASSERT_EQ(lines.size(), 2u) << report();
    EXPECT_EQ(lines[1], "Fenêtre « zz-jeu-absent » introuvable");
}

TEST_F(SelftestRunTest, ProgramTakesTheItemsAfterTheFirstSelftestOption) {
    const auto r = run_tool(shell_quote(TARVO_STUDIO_PROGRAM) +
                            " autre --selftest +0 zz-absent --selftest 3 skarnel 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const auto lines = lines_of(report());
    ASSERT_EQ(lines.size(), 2u) << report();
    EXPECT_EQ(lines[1], "Fenêtre « zz-absent » introuvable");
}

// Every line as it must read, in order; the groups are checked below.
const char* const kTampon = R"(Tampon : (\d+) images, (\d+) clés, (\d+\.\d\d) s, en-tête (\d+) octets)";
const char* const kHex = R"((?:[0-9a-f]{2}(?: [0-9a-f]{2})*)?)";
const char* const kRelecture =
    R"(Relecture : (\d+)x(\d+), (\d+) images \((\d+) décodées\), (\d+\.\d\d) s, (\d+) paquets AAC, (\d+) blocs PCM, crête son (\d\.\d{3}))";

bool starts_with_start_code(const std::string& bytes) {
    return bytes.rfind(std::string("\0\0\0\1", 4), 0) == 0 || bytes.rfind(std::string("\0\0\1", 3), 0) == 0;
}

uint32_t be32_at(const std::string& b, size_t at) {
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

// Runs the built program's self-test for 5 s on the window of `process`,
// whose size is width x height, and checks every line of its report and
// every file it writes.
void expect_recorded_and_read_back(const std::string& process, uint32_t window_width, uint32_t window_height,
                                   const fs::path& data);

// Each on an X server of the test's own: a window of the same program on the
// shared display (another test's) would be taken for the game.
TEST_F(SelftestRunTest, RecordsTheGameWindowAndReadsItsClipBack) {
    TARVO_REQUIRE_PEER(fs::exists(test::PrivateXServer::kProgram), "Xvfb");
    TARVO_REQUIRE_PEER(tool_available("ffprobe") && tool_available("pngcheck"), "ffprobe et pngcheck");
    test::PrivateXServer server;
    ASSERT_TRUE(server.ok());
    test::ChildProcess client(TARVO_SKARNEL_TEST_CLIENT, {"skarnel-test", "640x360,title=Skarnel"});
    ASSERT_TRUE(client.started());
    ASSERT_EQ(client.read_line().rfind("ready", 0), 0u);
    expect_recorded_and_read_back("skarnel-test", 640, 360, data());
}

// SDL2 marks its only window as a transient of the root window: it is still
// the game's window.
TEST_F(SelftestRunTest, RecordsTheWindowOfAnSdlGame) {
    TARVO_REQUIRE_PEER(fs::exists(test::PrivateXServer::kProgram) && test::ThirdPartyWindow::available(),
                       "Xvfb, ffplay et xmessage");
    TARVO_REQUIRE_PEER(tool_available("ffprobe") && tool_available("pngcheck"), "ffprobe et pngcheck");
    test::PrivateXServer server;
    ASSERT_TRUE(server.ok());
    auto game = test::ThirdPartyWindow::ffplay("Jeu SDL", "1280x720");
    ASSERT_TRUE(game.shown());
    expect_recorded_and_read_back("ffplay", 1280, 720, data());
}

void expect_recorded_and_read_back(const std::string& process, uint32_t window_width, uint32_t window_height,
                                   const fs::path& data) {
    const auto read_report = [&] { return test::read_file(data / "selftest.txt"); };
    const auto run = run_tool("TARVO_STUDIO_SOFTWARE_ENCODER=1 " + shell_quote(TARVO_STUDIO_PROGRAM) +
                              " --selftest 5 " + shell_quote(process) + " 2>&1");
    EXPECT_EQ(run.exit_code, 0) << run.out;
    // The encoder's banner and settings stay off the terminal and out of the log.
    EXPECT_EQ(run.out, "");
    const fs::path log = data / "tarvostudio.log";
    EXPECT_EQ((fs::exists(log) ? test::read_file(log) : "").find("cpu capabilities"), std::string::npos);
    const std::string text = read_report();
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 10u) << text;
    std::smatch m;

    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"x(Encodeurs : \[(".*", )?"x264 \(logiciel\)"\])x"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Enregistrement 5 s avec .+)"))) << lines[1];

    ASSERT_TRUE(std::regex_match(lines[2], m, std::regex(kTampon))) << lines[2];
    const uint64_t ring_packets = std::stoull(m[1]);
    EXPECT_GT(ring_packets, 30u);
    EXPECT_GE(std::stoull(m[2]), 1u);
    // At least most of the 5 s; more when the capture started before the
    // encoder's name was reported, never more than the ring keeps (30 + 5 s).
    EXPECT_GT(std::stod(m[3]), 2.5);
    EXPECT_LT(std::stod(m[3]), 35.0);
    const uint64_t header = std::stoull(m[4]);
    EXPECT_GT(header, 0u);

    ASSERT_TRUE(std::regex_match(lines[3], m, std::regex(std::string("En-tête : (") + kHex + ")"))) << lines[3];
    EXPECT_EQ(m[1].length(), std::min<uint64_t>(header, 48) * 3 - 1);
    EXPECT_TRUE(m[1].str().rfind("00 00 00 01", 0) == 0 || m[1].str().rfind("00 00 01", 0) == 0) << lines[3];

    const std::regex image(std::string(R"(Image t=(-?\d+) clé=(true|false) (\d+) octets : ()") + kHex + ")");
    int64_t previous_time = INT64_MIN;
    for (size_t i = 4; i < 7; ++i) {
        ASSERT_TRUE(std::regex_match(lines[i], m, image)) << lines[i];
        EXPECT_GT(std::stoll(m[1]), previous_time);
        previous_time = std::stoll(m[1]);
        if (i == 4) {
            EXPECT_EQ(m[2], "true");  // the ring starts on a keyframe
        }
        EXPECT_EQ(m[4].length(), std::min<uint64_t>(std::stoull(m[3]), 48) * 3 - 1);
    }

    const fs::path clip = data / "selftest.mp4";
    ASSERT_TRUE(std::regex_match(lines[7], m, std::regex(R"(Clip écrit en (\d+) ms, (\d+) octets)"))) << lines[7];
    ASSERT_TRUE(fs::exists(clip));
    EXPECT_EQ(std::stoull(m[2]), fs::file_size(clip));

    ASSERT_TRUE(std::regex_match(lines[8], m, std::regex(kRelecture))) << lines[8];
    const uint32_t width = std::stoul(m[1]), height = std::stoul(m[2]);
    EXPECT_EQ(width, window_width);  // the window, not the screen
    EXPECT_EQ(height, window_height);
    const uint64_t n_video = std::stoull(m[3]);
    EXPECT_EQ(std::stoull(m[4]), n_video / 2 + 1);
    EXPECT_GT(std::stoull(m[6]), 0u);  // the clip carries its sound
    EXPECT_GT(std::stoull(m[7]), 0u);

    const auto video = test::probe(clip, "-select_streams v:0 -count_packets -show_entries stream=codec_name,width,height,nb_read_packets");
    EXPECT_EQ(video.at("codec_name"), "h264");
    EXPECT_EQ(std::stoul(video.at("width")), width);
    EXPECT_EQ(std::stoul(video.at("height")), height);
    EXPECT_EQ(std::stoull(video.at("nb_read_packets")), n_video);
    const auto audio = test::probe(clip, "-select_streams a:0 -count_packets -show_entries stream=codec_name,nb_read_packets");
    EXPECT_EQ(audio.at("codec_name"), "aac");
    EXPECT_EQ(audio.at("nb_read_packets"), m[6].str());

    const fs::path png = data / "selftest.png";
    EXPECT_EQ(lines[9], "Image : " + png.string());
    const auto check = run_tool("pngcheck -q " + shell_quote(png.string()) + " 2>&1");
    EXPECT_EQ(check.exit_code, 0) << check.out;
    const std::string png_bytes = test::read_file(png);
    ASSERT_GT(png_bytes.size(), 24u);
    EXPECT_EQ(be32_at(png_bytes, 16), width / 2);
    EXPECT_EQ(be32_at(png_bytes, 20), height / 2);

    // The ring's dump is an Annex-B stream that a decoder reads on its own.
    const fs::path dump = data / "selftest.h264";
    const std::string h264 = test::read_file(dump);
    EXPECT_FALSE(h264.empty());
    EXPECT_TRUE(starts_with_start_code(h264));
    const auto raw = test::probe(dump, "-f h264 -select_streams v:0 -show_entries stream=codec_name,width,height");
    EXPECT_EQ(raw.at("codec_name"), "h264");
    EXPECT_EQ(std::stoul(raw.at("width")), width);
    EXPECT_EQ(std::stoul(raw.at("height")), height);
}

}  // namespace
}  // namespace tarvo
