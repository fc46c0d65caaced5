/*
 * Runs trim_clip and run_trim on clips made with ffmpeg and checks the excerpts with ffprobe.
 * trim_clip copies a time range of a source clip into the given folder, starting at the keyframe
 * before the asked start. It names the file after the source with an excerpt suffix and records it
 * in the library with the source entry's trigger, game and title. run_trim does the same and posts
 * the outcome as events. Failures leave no file and no entry, and the last test checks the
 * conversion of seconds to 100-nanosecond positions.
 */
#include "library/trim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testkit/media_probe.h"
#include "testkit/test_clip.h"
#include "fakes/recording_proxy.h"
#include "library/library.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

bool ffmpeg_available() { return test::tool_available("ffmpeg") && test::tool_available("ffprobe"); }

// A 10 s clip as the engine writes them: H.264 with a keyframe every second,
// no B-frames, AAC sound (none with `sound` false).
bool make_clip(const fs::path& file, bool sound = true) {
    test::TestClipSpec spec;
    spec.pattern = "testsrc2=size=320x180:rate=30";
    spec.seconds = "10";
    spec.tone_hz = sound ? std::optional<int>(1'000) : std::nullopt;
    // A keyframe every 30 frames at 30 fps, with scene-cut keyframes off and no B-frames, puts
    // keyframes exactly on whole seconds, so packet counts map straight to durations.
    spec.video_options = "-bf 0 -g 30 -x264-params keyint=30:scenecut=0";
    spec.audio_options = "-ac 2";
    const auto failed = test::make_test_clip(file, spec);
    // make_test_clip returns an error text on failure and nullopt on success.
    if (failed) ADD_FAILURE() << *failed;
    return !failed;
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Sorted so the comparison does not depend on the order of the folder listing.
    std::sort(names.begin(), names.end());
    return names;
}

class TrimTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        // Each test here is gated on both tools being present; SetUp then creates the clips folder
        // and a fresh 10 s source clip with sound.
        TARVO_REQUIRE_PEER(ffmpeg_available(), "ffmpeg/ffprobe");
        fs::create_directories(clips_);
        ASSERT_TRUE(make_clip(source_));
    }
    fs::path clips_ = tmp_.path() / "clips";
    fs::path source_ = clips_ / "Skarnel 2025-03-09 21-07-05.mp4";
};

TEST_F(TrimTest, CopiesTheRangeFromTheKeyframeBeforeItsStartAndRecordsTheExcerpt) {
    // The source is recorded with trigger 'kill' and no title, so the excerpt's entry can be
    // checked against it.
    record_clip(source_.string(), "kill", "", "");
    const std::string before = test::read_file(source_);

    // The asked range is 2.4 s to 6.0 s. The copy starts at the keyframe at 2.0 s, so it holds 4.0
    // s × 30 fps = 120 video packets.
    TrimReport r = trim_clip({source_, 2.4, 6.0}, clips_);
    ASSERT_TRUE(r.ok) << r.toast;
    EXPECT_EQ(r.toast, "Extrait créé.");
    ASSERT_TRUE(r.output);
    EXPECT_EQ(*r.output, clips_ / "Skarnel 2025-03-09 21-07-05 (extrait).mp4");

    auto v = test::probe(*r.output, "-count_packets -select_streams v:0 -show_entries stream=codec_name,nb_read_packets");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["nb_read_packets"], "120");  // 2.0 s to 6.0 s at 30 fps
    auto a = test::probe(*r.output, "-select_streams a:0 -show_entries stream=codec_name,sample_rate,channels");
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["sample_rate"], "48000");
    // Timestamps are rebased: the first video packet sits at 0 and is a keyframe.
    auto first = test::probe(*r.output, "-select_streams v:0 -read_intervals %+#1 -show_entries packet=pts_time,flags");
    EXPECT_EQ(std::stod(first["pts_time"]), 0.0);
    EXPECT_EQ(first["flags"].substr(0, 1), "K");
    // From the keyframe at 2 s (at most 1 s before the asked start) to 6 s.
    const double duration = std::stod(test::probe(*r.output, "-show_entries format=duration")["duration"]);
    // The duration lies between the asked 3.6 s and 4.6 s, for a start up to a second early, with
    // 0.05 s of slack.
    EXPECT_GE(duration, 3.6 - 0.05);
    EXPECT_LE(duration, 4.6 + 0.05);
    EXPECT_TRUE(test::index_first(*r.output));
    // With -xerror, ffmpeg stops at the first decoding error, so exit code 0 means the cut left no
    // broken frame.
    auto decode = test::run_tool("ffmpeg -v error -xerror -i " + test::shell_quote(r.output->string()) + " -f null - 2>&1");
    EXPECT_EQ(decode.exit_code, 0) << decode.out;

    const Entry e = find_entry(r.output->string());
    // With no title on the source entry, the excerpt's title is its file name without the
    // extension.
    EXPECT_EQ(e.title, "Skarnel 2025-03-09 21-07-05 (extrait)");
    EXPECT_EQ(e.trigger, "kill");
    EXPECT_EQ(e.game, "Skarnel");
    EXPECT_EQ(test::read_file(source_), before);
    EXPECT_EQ(folder_names(clips_), (std::vector<std::string>{"Skarnel 2025-03-09 21-07-05 (extrait).mp4",
                                                              "Skarnel 2025-03-09 21-07-05.mp4"}));
}

TEST_F(TrimTest, EachTrimTakesTheFirstFreeExcerptName) {
    const auto trim = [&] {
        // Each call copies 1 s to 3 s of the same source into the same folder.
        TrimReport r = trim_clip({source_, 1.0, 3.0}, clips_);
        EXPECT_TRUE(r.ok) << r.toast;
        return r.output.value_or(fs::path()).filename().string();
    };
    EXPECT_EQ(trim(), "Skarnel 2025-03-09 21-07-05 (extrait).mp4");
    EXPECT_EQ(trim(), "Skarnel 2025-03-09 21-07-05 (extrait 2).mp4");
    EXPECT_EQ(trim(), "Skarnel 2025-03-09 21-07-05 (extrait 3).mp4");
    // Freeing the second name makes it the first free one again: names are filled from the lowest
    // free number, not after the highest.
    fs::remove(clips_ / "Skarnel 2025-03-09 21-07-05 (extrait 2).mp4");
    EXPECT_EQ(trim(), "Skarnel 2025-03-09 21-07-05 (extrait 2).mp4");

    // An excerpt of an excerpt, titled after the source's entry.
    record_clip((clips_ / "Skarnel 2025-03-09 21-07-05 (extrait).mp4").string(), "hotkey", "Beau tir", "Skarnel");
    // The file name gets the suffix after the excerpt's own file name, while the title gets it
    // after the entry's recorded title.
    TrimReport r = trim_clip({clips_ / "Skarnel 2025-03-09 21-07-05 (extrait).mp4", 0, 1.5}, clips_);
    ASSERT_TRUE(r.ok) << r.toast;
    EXPECT_EQ(r.output->filename(), "Skarnel 2025-03-09 21-07-05 (extrait) (extrait).mp4");
    EXPECT_EQ(find_entry(r.output->string()).title, "Beau tir (extrait)");
}

TEST_F(TrimTest, RangeEdgesCopyFromTheStartOrToTheEndOfBothTracks) {
    struct Case {
        double start, end;
        int video_packets;
    };
    // Packets at 30 fps: [0, 2] gives 60, and a negative start counts as 0. A NaN start also
    // counts as 0, so [NaN, 1] gives 30. [8.5, 1e300] starts at the keyframe at 8 s and runs to
    // the 10 s end, again 60.
    const Case cases[] = {
        {0, 2.0, 60},                                       // no seek
        {-3, 2.0, 60},                                      // a negative start counts as 0
        {std::numeric_limits<double>::quiet_NaN(), 1.0, 30},
        {8.5, 1e300, 60},                                   // from the keyframe at 8 s to the end
    };
    for (const auto& c : cases) {
        TrimReport r = trim_clip({source_, c.start, c.end}, clips_);
        ASSERT_TRUE(r.ok) << r.toast;
        auto v = test::probe(*r.output, "-count_packets -select_streams v:0 -show_entries stream=nb_read_packets");
        EXPECT_EQ(v["nb_read_packets"], std::to_string(c.video_packets)) << c.start << "–" << c.end;
        const double audio = std::stod(test::probe(*r.output, "-select_streams a:0 -show_entries stream=duration")["duration"]);
        // The audio must cover the same time as the video within 0.05 s.
        EXPECT_NEAR(audio, c.video_packets / 30.0, 0.05) << c.start << "–" << c.end;
        // Removed so the next case can take the base excerpt name again.
        fs::remove(*r.output);
    }
}

TEST_F(TrimTest, ASourceWithoutSoundGivesAnExcerptWithoutSound) {
    const fs::path silent = clips_ / "Bureau 2025-01-01 10-00-00.mp4";
    ASSERT_TRUE(make_clip(silent, false));
    TrimReport r = trim_clip({silent, 1.0, 4.0}, clips_);
    ASSERT_TRUE(r.ok) << r.toast;
    // With no sound in the source, only the video stream ends up in the excerpt.
    EXPECT_EQ(test::probe(*r.output, "-show_entries format=nb_streams")["nb_streams"], "1");
}

TEST_F(TrimTest, FailuresAreToastedAndLeaveNoFileNorEntry) {
    struct Case {
        std::string name;
        TrimRequest request;
        std::string toast;
    };
    const Case cases[] = {
        {"missing source", {clips_ / "absent.mp4", 1, 3},
         "Découpe impossible : lecture du clip : No such file or directory (os error 2)"},
        {"end before start", {source_, 5, 3}, "Découpe impossible : la fin doit venir après le début"},
        {"end missing", {source_, 0, 0}, "Découpe impossible : la fin doit venir après le début"},
    };
    for (const auto& c : cases) {
        TrimReport r = trim_clip(c.request, clips_);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_FALSE(r.output) << c.name;
        EXPECT_EQ(r.toast, c.toast) << c.name;
    }
    test::write_file(clips_ / "not a clip.mp4", "text, not MP4");
    TrimReport r = trim_clip({clips_ / "not a clip.mp4", 1, 3}, clips_);
    // A file with an .mp4 name but no MP4 content fails while the clip is read; only the fixed
    // prefix of the toast is checked.
    EXPECT_EQ(r.toast.rfind("Découpe impossible : lecture du clip : ", 0), 0u) << r.toast;

    // None of the failed trims left a file behind.
    EXPECT_EQ(folder_names(clips_), (std::vector<std::string>{"Skarnel 2025-03-09 21-07-05.mp4", "not a clip.mp4"}));
    std::lock_guard lock(library_lock());
    // The source was never recorded in this test, and no failed trim added an entry.
    EXPECT_TRUE(load_library().empty());
}

TEST_F(TrimTest, TheReportReachesTheEventLoopInOrder) {
    test::RecordingProxy made;
    // On success three events arrive in this order: a state refresh, the selection of the new
    // excerpt, then a toast marked ok.
    run_trim({source_, 1.0, 3.0}, clips_, made);
    auto events = made.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<ev::RefreshState>(events[0]));
    EXPECT_EQ(std::get<ev::Select>(events[1]).path, clips_ / "Skarnel 2025-03-09 21-07-05 (extrait).mp4");
    const auto& done = std::get<ev::Toast>(events[2]);
    EXPECT_EQ(done.text, "Extrait créé.");
    EXPECT_TRUE(done.ok);

    test::RecordingProxy failed;
    // A failed trim posts only the failure toast, with no refresh or selection.
    run_trim({clips_ / "absent.mp4", 1.0, 3.0}, clips_, failed);
    const auto failures = failed.events();
    ASSERT_EQ(failures.size(), 1u);
    const auto& refused = std::get<ev::Toast>(failures[0]);
    EXPECT_EQ(refused.text.rfind("Découpe impossible : lecture du clip : ", 0), 0u) << refused.text;
    EXPECT_FALSE(refused.ok);

    // The excerpt is made but the library cannot be saved: the page still
    // selects it, and the toast says what went wrong.
    fs::create_directories(data() / "library.tmp" / "blocker");
    test::RecordingProxy unsaved;
    run_trim({source_, 1.0, 3.0}, clips_, unsaved);
    events = unsaved.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<ev::Select>(events[1]).path, clips_ / "Skarnel 2025-03-09 21-07-05 (extrait 2).mp4");
    EXPECT_EQ(std::get<ev::Toast>(events[2]).text,
              "Extrait créé. Enregistrement de la bibliothèque impossible : Is a directory (os error 21)");
    EXPECT_FALSE(std::get<ev::Toast>(events[2]).ok);
}

TEST(TrimPositions, SecondsToHundredNanosecondUnits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Positions count 100 ns units, ten million per second, so 12.4 s gives 124,000,000. Start
    // positions turn negatives and NaN into 0, while end positions keep negatives and turn only
    // NaN into 0. Both saturate at INT64_MAX.
    EXPECT_EQ(trim_start_position(12.4), 124'000'000);
    EXPECT_EQ(trim_start_position(0), 0);
    EXPECT_EQ(trim_start_position(-1), 0);
    EXPECT_EQ(trim_start_position(nan), 0);
    EXPECT_EQ(trim_start_position(1e300), INT64_MAX);
    EXPECT_EQ(trim_end_position(-2.5), -25'000'000);
    EXPECT_EQ(trim_end_position(nan), 0);
    EXPECT_EQ(trim_end_position(1e300), INT64_MAX);
    // 0.00000015 s is 1.5 units, which becomes 1.
    EXPECT_EQ(trim_end_position(0.00000015), 1);  // truncated toward zero
}

}  // namespace
}  // namespace tarvo
