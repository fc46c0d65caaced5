// The FFmpeg backends on what they cannot use: missing, foreign, sound-only
// and cut files, settings an encoder refuses, writes that cannot go through.
// Each gives its error and carries on; under LeakSanitizer the program's end
// also shows that every way out freed what the backend had taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/aac_codec.h"
#include "platform/clip_picture.h"
#include "platform/clip_readback.h"
#include "platform/jpeg_codec.h"
#include "platform/mp4_sink.h"
#include "platform/mp4_source.h"
#include "testkit/run_tool.h"
#include "testkit/test_clip.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using platform::MediaTrack;

constexpr uint32_t kNoSuchFile = 0xFFFFFFFE;  // AVERROR(ENOENT)

class FfmpegBackendsTest : public ::testing::Test {
protected:
    // A two-second clip (index first, 30 pictures a second, sound) and the
    // files made from it once for every test.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<test::TempDir>();
        if (!test::tool_available("ffmpeg")) return;
        test::TestClipSpec spec;
        spec.pattern = "testsrc2=size=160x90:rate=30";
        if (auto failed = test::make_test_clip(path("clip.mp4"), spec)) {
            ADD_FAILURE() << *failed;
            return;
        }
        const std::string clip = test::read_file(path("clip.mp4"));
        test::write_file(path("moitié.mp4"), clip.substr(0, clip.size() / 2));
        test::write_file(path("début.mp4"), clip.substr(0, 600));
        test::write_file(path("texte.mp4"), std::string(4096, 'x'));
        auto r = test::run_tool("ffmpeg -nostdin -v error -y -f lavfi -i sine=duration=0.5 -c:a aac " +
                                test::shell_quote(path("son.mp4").string()) + " 2>&1");
        EXPECT_EQ(r.exit_code, 0) << r.out;
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override { TARVO_REQUIRE_PEER(test::tool_available("ffmpeg"), "ffmpeg"); }

    static fs::path path(const std::string& name) { return dir_->path() / name; }

    static inline std::unique_ptr<test::TempDir> dir_;
};

// Every readable picture of the first video track, or the error that ended the reading.
struct Decoded {
    int pictures = 0;
    std::optional<platform::PlatformError> error;
};

Decoded decode_pictures(platform::ClipDecoder& decoder) {
    Decoded d;
    for (;;) {
        auto block = decoder.read_block();
        if (!block) {
            d.error = block.error();
            return d;
        }
        if (!*block) return d;
        ++d.pictures;
    }
}

// Files that cannot be opened at all fail alike in the three readers, with
// FFmpeg's own code; a file without video opens for its sound only.
TEST_F(FfmpegBackendsTest, UnopenableFilesFailInEveryReader) {
    const struct {
        const char* name;
        bool opens_for_sound;
    } cases[] = {
        {"absent.mp4", false},
        {"texte.mp4", false},
        {"début.mp4", false},  // cut inside its index
        {"son.mp4", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = path(c.name);
        auto source = platform::open_mp4_source(file);
        EXPECT_FALSE(source.ok());
        auto picture = platform::clip_picture_jpeg(file, 1.0, 320, 180);
        EXPECT_FALSE(picture.ok());
        auto decoder = platform::open_clip_decoder(file);
        ASSERT_EQ(decoder.ok(), c.opens_for_sound);
        if (!c.opens_for_sound) {
            EXPECT_EQ(source.error().code, decoder.error().code);
            EXPECT_FALSE(decoder.error().message.empty());
            if (std::string(c.name) == "absent.mp4") {
                EXPECT_EQ(decoder.error().code, kNoSuchFile);
            }
            continue;
        }
        auto video = (*decoder)->decode_video_rgb32();
        EXPECT_FALSE(video.ok());
        ASSERT_TRUE((*decoder)->decode_audio_pcm16().ok());
        auto first = (*decoder)->read_block();
        ASSERT_TRUE(first.ok()) << first.error().message;
        EXPECT_TRUE(first->has_value());
    }
}

// A clip cut in the middle of its data (a copy stopped half-way) opens;
// its readers give what is there and then end, never more than the whole.
TEST_F(FfmpegBackendsTest, AClipCutHalfWayGivesWhatIsThere) {
    auto whole = platform::open_clip_decoder(path("clip.mp4"));
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    ASSERT_TRUE((*whole)->decode_video_rgb32().ok());
    const Decoded all = decode_pictures(**whole);
    ASSERT_FALSE(all.error) << all.error->message;
    EXPECT_EQ(all.pictures, 60);

    auto cut = platform::open_clip_decoder(path("moitié.mp4"));
    ASSERT_TRUE(cut.ok()) << cut.error().message;
    ASSERT_TRUE((*cut)->decode_video_rgb32().ok());
    const Decoded part = decode_pictures(**cut);
    EXPECT_GT(part.pictures, 0);
    EXPECT_LT(part.pictures, all.pictures);

    auto sound = platform::open_clip_decoder(path("moitié.mp4"));
    ASSERT_TRUE(sound.ok()) << sound.error().message;
    ASSERT_TRUE((*sound)->decode_audio_pcm16().ok());
    for (int blocks = 0;; ++blocks) {
        auto block = (*sound)->read_block();
        if (!block || !*block) break;
        ASSERT_LT(blocks, 1000);
    }

    auto source = platform::open_mp4_source(path("moitié.mp4"));
    ASSERT_TRUE(source.ok()) << source.error().message;
    int samples = 0;
    for (;;) {
        auto sample = (*source)->read_sample(MediaTrack::Kind::Video);
        if (!sample || !*sample) break;
        ++samples;
    }
    EXPECT_GT(samples, 0);
    EXPECT_LT(samples, all.pictures);

    // Past the cut, the picture is the last one there or an error; never a crash.
    auto picture = platform::clip_picture_jpeg(path("moitié.mp4"), 1.9, 320, 180);
    if (!picture.ok()) {
        EXPECT_FALSE(picture.error().message.empty());
    }
}

// A file that cannot be created, a codec the container does not know, a
// head the muxer refuses, and a save given up after its head.
TEST_F(FfmpegBackendsTest, MuxerFailuresAndAbandonedSavesLeaveNothingHeld) {
    auto nowhere = platform::create_mp4_sink(path("absent") / "clip.mp4");
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error().code, kNoSuchFile);

    auto source = platform::open_mp4_source(path("clip.mp4"));
    ASSERT_TRUE(source.ok()) << source.error().message;
    const MediaTrack video = *(*source)->track(MediaTrack::Kind::Video);
    auto first = (*source)->read_sample(MediaTrack::Kind::Video);
    ASSERT_TRUE(first.ok() && first->has_value());
    {
        auto sink = platform::create_mp4_sink(path("inconnu.mp4"));
        ASSERT_TRUE(sink.ok()) << sink.error().message;
        MediaTrack unknown = video;
        unknown.codec = "pas-un-codec";
        EXPECT_FALSE((*sink)->add_stream(unknown).ok());
    }
    {
        auto sink = platform::create_mp4_sink(path("refusé.mp4"));
        ASSERT_TRUE(sink.ok()) << sink.error().message;
        MediaTrack raw = video;
        raw.codec = "rawvideo";
        ASSERT_TRUE((*sink)->add_stream(raw).ok());
        EXPECT_FALSE((*sink)->begin_writing().ok());
    }
    {
        auto sink = platform::create_mp4_sink(path("abandon.mp4"));
        ASSERT_TRUE(sink.ok()) << sink.error().message;
        auto index = (*sink)->add_stream(video);
        ASSERT_TRUE(index.ok()) << index.error().message;
        ASSERT_TRUE((*sink)->begin_writing().ok());
        ASSERT_TRUE((*sink)->write_sample(*index, (*first)->view()).ok());
    }
}

TEST_F(FfmpegBackendsTest, AacSettingsTheEncoderRefusesFailTheOpening) {
    for (const platform::AacCodecSettings s :
         {platform::AacCodecSettings{1234, 2, 160'000}, platform::AacCodecSettings{48'000, 0, 160'000}}) {
        auto codec = platform::open_aac_codec(s);
        ASSERT_FALSE(codec.ok()) << s.rate << " Hz, " << s.channels << " voies";
        EXPECT_NE(codec.error().code, 0u);
    }
}

// The first picture of `clip` as FFmpeg's own tools show it: its PNG, read
// back as RGB rows. Empty when ffmpeg fails.
std::string ffmpeg_picture_rgb(const fs::path& clip, const fs::path& png) {
    auto r = test::run_tool("ffmpeg -nostdin -v error -y -i " + test::shell_quote(clip.string()) + " -frames:v 1 " +
                            test::shell_quote(png.string()) + " 2>&1");
    if (r.exit_code != 0) return {};
    const fs::path raw = png.string() + ".rgb";
    r = test::run_tool("ffmpeg -nostdin -v error -y -i " + test::shell_quote(png.string()) +
                       " -f rawvideo -pix_fmt rgb24 " + test::shell_quote(raw.string()) + " 2>&1");
    if (r.exit_code != 0) return {};
    return test::read_file(raw);
}

// Colour bars coded with a given matrix and range: the clip's card picture
// and the pictures the self-test reads back show the colours that FFmpeg
// shows for the same frame, not the greens and cyans of another matrix.
TEST_F(FfmpegBackendsTest, PicturesShowTheClipsOwnColours) {
    constexpr int kW = 640, kH = 360;
    const struct {
        const char* matrix;  // as ffmpeg names it
        const char* range;
    } cases[] = {{"bt709", "tv"}, {"smpte170m", "tv"}, {"bt709", "pc"}};
    for (const auto& c : cases) {
        const std::string what = std::string(c.matrix) + " " + c.range;
        SCOPED_TRACE(what);
        const fs::path clip = path(std::string("bars-") + c.matrix + "-" + c.range + ".mp4");
        auto made = test::run_tool(
            "ffmpeg -nostdin -v error -y -f lavfi -i smptebars=size=" + std::to_string(kW) + "x" + std::to_string(kH) +
            ":rate=30 -t 0.5 -vf scale=out_color_matrix=" + c.matrix + ":out_range=" + c.range +
            ",format=yuv420p -colorspace " + c.matrix + " -color_range " + c.range +
            " -c:v libx264 -preset veryfast -qp 0 " + test::shell_quote(clip.string()) + " 2>&1");
        ASSERT_EQ(made.exit_code, 0) << made.out;
        const std::string reference = ffmpeg_picture_rgb(clip, path(std::string("bars-") + c.matrix + c.range + ".png"));
        ASSERT_EQ(reference.size(), size_t(kW * kH * 3));

        // The card picture, full size, and the self-test's first picture.
        auto jpeg = platform::clip_picture_jpeg(clip, 0.0, kW, kH);
        ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
        std::vector<uint8_t> card(size_t(kW) * kH * 4);
        ASSERT_TRUE(platform::decode_jpeg_bgrx(*jpeg, kW, kH, card.data()).ok());
        auto decoder = platform::open_clip_decoder(clip);
        ASSERT_TRUE(decoder.ok());
        ASSERT_TRUE((*decoder)->decode_video_rgb32().ok());
        auto first = (*decoder)->read_block();
        ASSERT_TRUE(first.ok() && first->has_value());
        const std::vector<uint8_t>& readback = **first;
        ASSERT_EQ(readback.size(), size_t(kW) * kH * 4);

        // The middle of each of the seven bars of the top, away from their edges.
        for (int bar = 0; bar < 7; ++bar) {
            const int x = (2 * bar + 1) * kW / 14, y = kH / 3;
            const size_t ref = (size_t(y) * kW + x) * 3, ours = (size_t(y) * kW + x) * 4;
            for (int ch = 0; ch < 3; ++ch) {
                const int want = static_cast<uint8_t>(reference[ref + ch]);
                // BGR(X) in ours, RGB in FFmpeg's.
                EXPECT_NEAR(card[ours + 2 - ch], want, 6) << "card, bar " << bar << ", channel " << ch;
                EXPECT_NEAR(readback[ours + 2 - ch], want, 3) << "read back, bar " << bar << ", channel " << ch;
            }
        }
    }
}

}  // namespace
}  // namespace tarvo
