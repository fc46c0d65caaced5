#include "engine/clip_writer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "audio_signal.h"
#include "clip_rings.h"
#include "engine/clip_naming.h"
#include "engine/clip_publish.h"
#include "engine/parameter_sets.h"
#include "h264_units.h"
#include "testkit/media_probe.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kSecond = 10'000'000;
constexpr int64_t kOrigin = 1 * kSecond;  // session time of the first packet
constexpr int kFps = 30;
constexpr int kStreamSeconds = 7;
constexpr uint32_t kClipSeconds = 3;

bool ffmpeg_available() { return test::tool_available("ffmpeg") && test::tool_available("ffprobe"); }

// Access units of a real encoded stream, made once for the suite.
const std::vector<std::vector<uint8_t>>& stream_units() {
    static const auto units = [] {
        test::TempDir dir;
        return test::make_h264_units(dir.path(), kStreamSeconds, kFps, "320x180");
    }();
    return units;
}

// A session's worth of rings: the stream's access units at 30 fps from
// kOrigin, a 1 kHz tone on the PC sound and a 440 Hz tone on the microphone.
struct Session {
    ClipSource source;

    explicit Session(bool mic_on, bool ring_header = true)
        : source(test::clip_source_with_units(stream_units(), kFps, 320, 180, kClipSeconds, mic_on, ring_header)) {
        const std::size_t frames = (kStreamSeconds + 2) * 48'000;
        {
            std::lock_guard lock(source.pc_sound->mutex);
            write_audio_frames(*source.pc_sound, 0, test::stereo_tone(1000, 0.3, frames));
        }
        {
            std::lock_guard lock(source.microphone->mutex);
            write_audio_frames(*source.microphone, 0, test::stereo_tone(440, 0.3, frames));
        }
    }
};

std::map<std::string, std::string> probe(const fs::path& file, const std::string& entries, const std::string& select = "") {
    return test::probe(file, select + " -show_entries " + entries);
}

std::vector<float> decoded_left_channel(const fs::path& file) {
    const auto raw = test::run_tool("ffmpeg -v error -i " + test::shell_quote(file.string()) + " -map 0:a -f f32le -ac 2 -").out;
    std::vector<float> left(raw.size() / 8);
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], raw.data() + i * 8, 4);
    return left;
}

// Files in the folder other than the clip itself (temporary leftovers).
std::vector<std::string> other_files(const fs::path& folder, const fs::path& clip) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path() != clip) out.push_back(e.path().filename().string());
    }
    return out;
}

// Each test has a data folder of its own: the save journal there is read
// back, and another test process saving at the same time must not rewrite it.
class ClipWriterTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER(ffmpeg_available(), "ffmpeg/ffprobe");
        ASSERT_GT(stream_units().size(), static_cast<std::size_t>(kFps * kStreamSeconds - 2));
    }
    test::TempDir dir_;
};

TEST_F(ClipWriterTest, WritesH264AndAacWithTheIndexFirstFromAKeyframeAtTimeZero) {
    Session session(true);
    // The clip replaces the empty file that reserved its name.
    auto reserved = reserve_clip_path(dir_.path(), "Bureau 2025-03-09 21-07-05");
    ASSERT_FALSE(reserved.error);
    const fs::path clip = reserved.path;

    ASSERT_EQ(save_clip(session.source, clip, 300), std::nullopt);

    // The cut: from the last keyframe at or before (newest − clip seconds) to the newest packet.
    const int64_t newest = kOrigin + static_cast<int64_t>(stream_units().size() - 1) * kSecond / kFps;
    std::size_t expected_packets = 0;
    {
        auto s = session.source.ring->lock();
        std::size_t first = 0;
        for (std::size_t i = 0; i < s->packets.size(); ++i) {
            if (s->packets[i].keyframe && s->packets[i].time <= newest - kClipSeconds * kSecond) first = i;
        }
        expected_packets = s->packets.size() - first;
    }

    auto video = probe(clip, "stream=codec_name,profile,width,height,nb_read_packets,duration", "-count_packets -select_streams v:0");
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["profile"], "High");
    EXPECT_EQ(video["width"], "320");
    EXPECT_EQ(video["height"], "180");
    EXPECT_EQ(video["nb_read_packets"], std::to_string(expected_packets));

    auto audio = probe(clip, "stream=codec_name,sample_rate,channels,duration,start_time", "-select_streams a:0");
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["sample_rate"], "48000");
    EXPECT_EQ(audio["channels"], "2");
    EXPECT_NEAR(std::stod(audio["start_time"]), 0.0, 0.001);
    // Sound covers the video: same length within two AAC frames.
    EXPECT_NEAR(std::stod(audio["duration"]), std::stod(video["duration"]), 0.05);

    const double duration = std::stod(probe(clip, "format=duration")["duration"]);
    EXPECT_GE(duration, kClipSeconds);
    EXPECT_LE(duration, kClipSeconds + 1.0 + 0.1);  // up to one keyframe interval longer than asked

    auto first = probe(clip, "packet=pts_time,flags", "-select_streams v:0 -read_intervals %+#1");
    EXPECT_EQ(std::stod(first["pts_time"]), 0.0);
    EXPECT_EQ(first["flags"].substr(0, 1), "K");

    EXPECT_TRUE(test::index_first(clip));

    // The whole video decodes without error.
    auto decode = test::run_tool("ffmpeg -v error -xerror -i " + test::shell_quote(clip.string()) + " -f null - 2>&1");
    EXPECT_EQ(decode.exit_code, 0) << decode.out;
    EXPECT_TRUE(other_files(dir_.path(), clip).empty());
}

TEST_F(ClipWriterTest, SoundIsThePcSoundPlusTheMicrophoneOnlyWhenItIsOn) {
    for (bool mic : {false, true}) {
        Session session(mic);
        const fs::path clip = dir_ / (mic ? "mic.mp4" : "pc.mp4");
        ASSERT_EQ(save_clip(session.source, clip, 300), std::nullopt);
        auto left = decoded_left_channel(clip);
        ASSERT_GT(left.size(), 48'000u * kClipSeconds);
        std::vector<float> middle(left.begin() + 24'000, left.begin() + 48'000 * (kClipSeconds - 1));
        EXPECT_NEAR(test::tone_amplitude(middle, 48'000, 1000), 0.3, 0.05) << "mic " << mic;
        if (mic) EXPECT_NEAR(test::tone_amplitude(middle, 48'000, 440), 0.3, 0.05);
        else EXPECT_LT(test::tone_amplitude(middle, 48'000, 440), 0.01);
    }
}

TEST_F(ClipWriterTest, SoundStaysInStepWithThePictures) {
    // A burst of sound in the PC ring at the session time of a keyframe 2 s
    // into the clip must come out 2 s into the clip's sound.
    Session session(false);
    const int64_t newest = kOrigin + static_cast<int64_t>(stream_units().size() - 1) * kSecond / kFps;
    int64_t clip_start = 0;
    {
        auto s = session.source.ring->lock();
        for (const auto& p : s->packets) {
            if (p.keyframe && p.time <= newest - kClipSeconds * kSecond) clip_start = p.time;
        }
    }
    {
        std::lock_guard lock(session.source.pc_sound->mutex);
        const std::size_t frames = (kStreamSeconds + 2) * 48'000;
        write_audio_frames(*session.source.pc_sound, 0, std::vector<StereoFrame>(frames));  // silence
        const int64_t burst = (clip_start + 2 * kSecond) * 48'000 / kSecond;
        write_audio_frames(*session.source.pc_sound, burst, test::stereo_tone(1000, 0.8, 4'800));
    }
    const fs::path clip = dir_ / "sync.mp4";
    ASSERT_EQ(save_clip(session.source, clip, 300), std::nullopt);
    auto left = decoded_left_channel(clip);
    std::size_t onset = 0;
    while (onset < left.size() && std::fabs(left[onset]) < 0.2f) ++onset;
    EXPECT_NEAR(static_cast<double>(onset) / 48'000, 2.0, 0.01);
}

TEST_F(ClipWriterTest, FailuresNameTheirCauseAndLeaveNoFile) {
    struct Case {
        std::string name;
        std::function<void(ClipSource&)> spoil;
        fs::path (*path)(const fs::path& dir);
        std::string error;
    };
    const Case cases[] = {
        {"empty ring", [](ClipSource& s) { s.ring->lock()->packets.clear(); },
         [](const fs::path& d) { return d / "a.mp4"; }, "Pas encore d'images, réessaie dans une seconde"},
        {"no header anywhere",
         [](ClipSource& s) {
             auto r = s.ring->lock();
             r->header.reset();
             for (auto& p : r->packets) {  // the slices alone, without the parameter sets
                 p.data = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88});
             }
         },
         [](const fs::path& d) { return d / "b.mp4"; }, "En-tête vidéo manquant"},
        {"too few packets",
         [](ClipSource& s) {
             auto r = s.ring->lock();
             while (r->packets.size() > 14) r->packets.pop_back();
         },
         [](const fs::path& d) { return d / "c.mp4"; }, "Pas encore assez d'images, réessaie dans une seconde"},
        {"missing folder", [](ClipSource&) {}, [](const fs::path& d) { return d / "absent" / "d.mp4"; },
         "Écriture du clip impossible (création du fichier : No such file or directory (os error 2))"},
        {"folder is a file",
         [](ClipSource&) {},
         [](const fs::path& d) {
             test::write_file(d / "plain", "x");
             return d / "plain" / "e.mp4";
         },
         "Écriture du clip impossible (création du fichier : Not a directory (os error 20))"},
        {"size unknown to the muxer", [](ClipSource& s) { s.ring->lock()->width = 0; },
         [](const fs::path& d) { return d / "f.mp4"; }, "Écriture du clip impossible (ouverture : Invalid argument (os error 22))"},
    };
    for (const auto& c : cases) {
        Session session(true);
        c.spoil(session.source);
        const fs::path clip = c.path(dir_.path());
        EXPECT_EQ(save_clip(session.source, clip, 300), c.error) << c.name;
        std::error_code ec;
        EXPECT_FALSE(fs::exists(clip, ec)) << c.name;
    }
    // Nothing but the file the cases made themselves.
    EXPECT_EQ(other_files(dir_.path(), dir_ / "plain"), std::vector<std::string>{});
}

TEST_F(ClipWriterTest, AnExistingClipAtThePathIsNeverTouched) {
    Session session(true);
    const fs::path clip = dir_ / "Bureau 2025-03-09 21-07-05.mp4";
    test::write_file(clip, "an earlier clip");
    EXPECT_EQ(save_clip(session.source, clip, 300),
              "Écriture du clip impossible (création du fichier : File exists (os error 17))");
    EXPECT_EQ(test::read_file(clip), "an earlier clip");
    EXPECT_TRUE(other_files(dir_.path(), clip).empty());
}

// A save in another process, killed (SIGKILL) while it writes: the name it
// reserved stays empty with the half-written file beside it, and the sweep
// of the next start clears exactly that, so the name serves again.
TEST_F(ClipWriterTest, ASaveKilledHalfWayLeavesOnlyWhatTheNextStartClears) {
    Session session(true);
    test::write_file(dir_ / "Bureau 2025-03-09 21-07-04.mp4", "an earlier clip");
    const ReservedClip reserved = reserve_clip_path(dir_.path(), "Bureau 2025-03-09 21-07-05");
    ASSERT_FALSE(reserved.error);
    const fs::path part = part_path(reserved.path);

    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
        // The file outgrows the limit halfway: the kernel signals the
        // process, which stops right there for the test to kill it.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, [](int) { ::raise(SIGSTOP); });
        (void)save_clip(session.source, reserved.path, kClipSeconds);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(saver, &status, WUNTRACED), saver);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the save ended before it outgrew the limit";
    ::kill(saver, SIGKILL);
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    EXPECT_TRUE(is_name_reservation(reserved.path));
    ASSERT_TRUE(fs::exists(part));
    EXPECT_EQ(fs::file_size(part), 4096u);

    auto removed = remove_torn_saves(dir_.path());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<fs::path>{reserved.path, part}));
    EXPECT_EQ(other_files(dir_.path(), dir_ / "Bureau 2025-03-09 21-07-04.mp4"), std::vector<std::string>{});

    const ReservedClip again = reserve_clip_path(dir_.path(), "Bureau 2025-03-09 21-07-05");
    EXPECT_EQ(again.path, reserved.path);
    EXPECT_EQ(save_clip(session.source, again.path, kClipSeconds), std::nullopt);
    EXPECT_GT(fs::file_size(again.path), 4096u);
}

TEST_F(ClipWriterTest, WithoutAStoredHeaderTheKeyframesParameterSetsAreUsed) {
    Session session(true, /*ring_header=*/false);
    const fs::path clip = dir_ / "sets.mp4";
    ASSERT_EQ(save_clip(session.source, clip, 30), std::nullopt);
    EXPECT_EQ(probe(clip, "stream=profile", "-select_streams v:0")["profile"], "High");
    auto decode = test::run_tool("ffmpeg -v error -xerror -i " + test::shell_quote(clip.string()) + " -f null - 2>&1");
    EXPECT_EQ(decode.exit_code, 0) << decode.out;
}

}  // namespace
}  // namespace tarvo
