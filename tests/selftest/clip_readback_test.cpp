// Clips made by ffmpeg read back as the self-test reads its own: packet
// counts and times against ffprobe, the decoded sound, the middle picture,
// and the error texts of files that cannot be read.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "app/selftest.h"
#include "testkit/media_probe.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::probe;
using test::run_tool;
using test::shell_quote;
using test::tool_available;

// Red for the first half second, blue for the second, 10 frames a second.
const char* const kTwoColours =
    "-filter_complex \"color=c=red:s=64x48:r=10:d=0.5,format=yuv420p[a];"
    "color=c=blue:s=64x48:r=10:d=0.5,format=yuv420p[b];[a][b]concat=n=2:v=1:a=0[v]\" -map \"[v]\"";

class ClipReadbackTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = std::make_unique<test::TempDir>(); }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override { TARVO_REQUIRE_PEER(tool_available("ffmpeg") && tool_available("ffprobe"), "ffmpeg"); }

    // Runs ffmpeg with the arguments (inputs, filters, codecs) into a new file.
    static fs::path make(const std::string& name, const std::string& args) {
        const fs::path out = dir_->path() / name;
        auto r = run_tool("ffmpeg -nostdin -v error -y " + args + " " + shell_quote(out.string()) + " 2>&1");
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return out;
    }

    static uint64_t counted(const fs::path& file, const std::string& stream, const std::string& what) {
        auto fields = probe(file, "-select_streams " + stream + " -count_" + what + " -show_entries stream=nb_read_" + what);
        return std::stoull(fields.at("nb_read_" + what));
    }

    static ClipReadback read_ok(const fs::path& file) {
        auto r = read_back_clip(file);
        if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
        return std::holds_alternative<ClipReadback>(r) ? std::get<ClipReadback>(r) : ClipReadback{};
    }

    static inline std::unique_ptr<test::TempDir> dir_;
};

// R, G, B of a pixel of the half-size picture.
struct Rgb {
    int r, g, b;
};
Rgb pixel(const ClipReadback& r, uint32_t x, uint32_t y) {
    const auto& p = *r.picture;
    const size_t at = (size_t{y} * (r.width / 2) + x) * 3;
    return {p[at], p[at + 1], p[at + 2]};
}

TEST_F(ClipReadbackTest, ClipWithSoundGivesItsCountsPeakAndMiddlePicture) {
    // The filter graph makes the video; the sine is input 0.
    const fs::path clip =
        make("deux-couleurs.mp4", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 " +
                                      std::string(kTwoColours) + " -map 0:a -c:v libx264 -c:a aac -b:a 128k");
    const ClipReadback r = read_ok(clip);

    EXPECT_EQ(r.width, 64u);
    EXPECT_EQ(r.height, 48u);
    EXPECT_EQ(r.video_packets, 10u);
    EXPECT_EQ(r.video_packets, counted(clip, "v:0", "packets"));
    EXPECT_NEAR(static_cast<double>(r.max_video_time), 9'000'000.0, 100'000.0);  // the tenth frame at 0.9 s
    EXPECT_EQ(r.aac_packets, counted(clip, "a:0", "packets"));
    EXPECT_GT(r.aac_packets, 40u);
    EXPECT_EQ(r.pcm_blocks, counted(clip, "a:0", "frames"));
    EXPECT_NEAR(r.peak, 0.125, 0.03);  // the sine source plays at one eighth of full scale

    // Frame 5 (10 / 2) is the first blue one; six frames were decoded to reach it.
    EXPECT_EQ(r.decoded, 6u);
    ASSERT_TRUE(r.picture);
    ASSERT_EQ(r.picture->size(), 32u * 24 * 3);
    for (auto [x, y] : {std::pair{0u, 0u}, std::pair{16u, 12u}, std::pair{31u, 23u}}) {
        const Rgb px = pixel(r, x, y);
        EXPECT_LT(px.r, 60) << x << "," << y;
        EXPECT_LT(px.g, 60);
        EXPECT_GT(px.b, 200);
    }
    EXPECT_TRUE(std::regex_match(readback_line(r), std::regex(R"(Relecture : 64x48, 10 images \(6 décodées\), 0\.(89|90|91) s, \d+ paquets AAC, \d+ blocs PCM, crête son 0\.1\d\d)")))
        << readback_line(r);
}

TEST_F(ClipReadbackTest, ClipWithoutSoundCountsNoSound) {
    const fs::path clip = make("muet.mp4", std::string(kTwoColours) + " -c:v libx264");
    const ClipReadback r = read_ok(clip);
    EXPECT_EQ(r.video_packets, 10u);
    EXPECT_EQ(r.aac_packets, 0u);
    EXPECT_EQ(r.pcm_blocks, 0u);
    EXPECT_EQ(r.peak, 0.0);
    EXPECT_EQ(r.decoded, 6u);
    EXPECT_TRUE(r.picture);
}

TEST_F(ClipReadbackTest, SingleFrameClipGivesThatFrame) {
    const fs::path clip = make("une-image.mp4", "-f lavfi -i color=c=red:s=40x30:r=10 -frames:v 1 -c:v libx264 -pix_fmt yuv420p");
    const ClipReadback r = read_ok(clip);
    EXPECT_EQ(r.video_packets, 1u);
    EXPECT_EQ(r.max_video_time, 0);
    EXPECT_EQ(r.decoded, 1u);
    ASSERT_TRUE(r.picture);
    ASSERT_EQ(r.picture->size(), 20u * 15 * 3);
    const Rgb px = pixel(r, 10, 7);
    EXPECT_GT(px.r, 200);
    EXPECT_LT(px.g, 60);
    EXPECT_LT(px.b, 60);
}

TEST_F(ClipReadbackTest, UnreadableFilesGiveTheSystemsMessageAndCode) {
    const fs::path sound_only = make("son.mp4", "-f lavfi -i sine=duration=0.5 -c:a aac");
    const fs::path garbage = dir_->path() / "pas-une-video.mp4";
    test::write_file(garbage, std::string(4096, 'x'));

    auto missing = read_back_clip(dir_->path() / "absent.mp4");
    ASSERT_TRUE(std::holds_alternative<std::string>(missing));
    EXPECT_EQ(std::get<std::string>(missing), "No such file or directory (os error 2)");

    const std::regex form(R"(.+ \(0x[0-9A-F]{8}\))");
    for (const fs::path& file : {sound_only, garbage}) {
        auto r = read_back_clip(file);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << file;
        EXPECT_TRUE(std::regex_match(std::get<std::string>(r), form)) << std::get<std::string>(r);
    }
}

}  // namespace
}  // namespace tarvo
