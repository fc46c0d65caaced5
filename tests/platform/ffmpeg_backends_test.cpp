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

}  // namespace
}  // namespace tarvo
