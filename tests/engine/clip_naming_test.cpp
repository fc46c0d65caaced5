#include "engine/clip_naming.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSunday2107 = 1741554425;  // 2025-03-09 21:07:05 UTC

// Local time read under a fixed TZ for the whole test.
class LocalZone {
public:
    explicit LocalZone(const char* tz) : env_("TZ", tz) { ::tzset(); }
    ~LocalZone() { ::tzset(); }

private:
    test::ScopedEnv env_;
};

TEST(ClipNaming, GameTextDropsForbiddenCharactersAndTrims) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Road: Dust", "Road Dust"},
        {"Bureau", "Bureau"},
        {"a<b>c:d\"e/f\\g|h?i*j", "abcdefghij"},
        {" \t: * ?\" ", "Clip"},
        {"", "Clip"},
        {"Game\x01\x1F\x7F", "Game"},
        {std::string("Nul\0l", 5), "Null"},
        {"Caf\xC3\xA9 \xC2\x85X\xC2\x9F", "Caf\xC3\xA9 X"},          // U+0085 and U+009F go, é stays
        {"\xC2\xA0 \xC3\x89lan \xE3\x80\x80", "\xC3\x89lan"},          // no-break and ideographic spaces trimmed
        {"  Space Race 2  ", "Space Race 2"},
        {"A  B", "A  B"},                                              // inner spaces kept
        {"\xFF game", "\xFF game"},                                    // a stray byte is kept as it is
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(clean_game_text(in), want) << in;
}

TEST(ClipNaming, TimeStampIsLocalTimeOrUnixSecondsForYearZero) {
    {
        LocalZone utc("UTC0");
        EXPECT_EQ(clip_time_stamp(kSunday2107), "2025-03-09 21-07-05");
    }
    {
        LocalZone plus_two("XYZ-2");  // two hours east of UTC
        EXPECT_EQ(clip_time_stamp(kSunday2107), "2025-03-09 23-07-05");
        EXPECT_EQ(clip_time_stamp(kSunday2107 + 3 * 3600), "2025-03-10 02-07-05");
    }
    std::tm padded{};
    padded.tm_year = 5 - 1900;
    padded.tm_mon = 0;
    padded.tm_mday = 2;
    padded.tm_hour = 3;
    padded.tm_min = 4;
    padded.tm_sec = 6;
    EXPECT_EQ(clip_time_stamp(&padded, 99), "0005-01-02 03-04-06");
    std::tm year_zero = padded;
    year_zero.tm_year = -1900;
    EXPECT_EQ(clip_time_stamp(&year_zero, 1234567), "1234567");
    EXPECT_EQ(clip_time_stamp(nullptr, 0), "0");
}

TEST(ClipNaming, RequestedSecondsFollowTheTrigger) {
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"kill", 30}, {"hotkey", 300}, {"Kill", 300}, {"", 300}, {"kill ", 300}};
    for (const auto& [trigger, want] : cases) EXPECT_EQ(requested_clip_seconds(trigger), want) << trigger;
}

TEST(ClipNaming, Mp4ExtensionRule) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a.mp4", true},     {"Bureau 2025-03-09 21-07-05 (extrait).mp4", true},
        {"a.tar.mp4", true}, {"..mp4", true},
        {"a.MP4", false},    {".mp4", false},
        {"a.mp4.part", false}, {"mp4", false},
        {"a.", false},       {"a.mp4 ", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(has_mp4_extension(name), want) << name;
}

// The last piece of a stem must stay digits and hyphens of 8 or more
// characters, or the library can no longer read the game from the name.
bool last_piece_is_a_time(const fs::path& p) {
    const std::string stem = p.stem().string();
    const std::string last = stem.substr(stem.rfind(' ') + 1);
    return last.size() >= 8 && last.find_first_not_of("0123456789-") == std::string::npos;
}

TEST(ClipNaming, ReservesTheFirstFreeNameWithoutTouchingExistingClips) {
    test::TempDir dir;
    const std::string stem = "Skarnel 2025-03-09 21-07-05";

    auto first = reserve_clip_path(dir.path(), stem);
    ASSERT_FALSE(first.error);
    EXPECT_EQ(first.path, dir / (stem + ".mp4"));
    EXPECT_TRUE(fs::exists(first.path));
    test::write_file(first.path, "first clip");

    auto second = reserve_clip_path(dir.path(), stem);
    ASSERT_FALSE(second.error);
    EXPECT_EQ(second.path, dir / (stem + "-2.mp4"));
    auto third = reserve_clip_path(dir.path(), stem);
    EXPECT_EQ(third.path, dir / (stem + "-3.mp4"));
    EXPECT_EQ(test::read_file(first.path), "first clip");
    for (const auto& p : {first.path, second.path, third.path}) {
        EXPECT_TRUE(last_piece_is_a_time(p)) << p;
        EXPECT_TRUE(has_mp4_extension(p)) << p;
    }

    auto nowhere = reserve_clip_path(dir / "missing", stem);
    EXPECT_EQ(nowhere.error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(nowhere.path, dir / "missing" / (stem + ".mp4"));
}

// A folder of files with last-write times one minute apart, oldest first.
std::vector<fs::path> make_clips(const fs::path& folder, int count, const std::string& prefix = "c") {
    std::vector<fs::path> paths;
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (int i = 0; i < count; ++i) {
        auto p = folder / (prefix + std::to_string(i) + ".mp4");
        test::write_file(p, "x");
        fs::last_write_time(p, base + std::chrono::minutes(i));
        paths.push_back(p);
    }
    return paths;
}

TEST(ClipRetention, FiftyNewestMp4FilesStay) {
    test::TempDir dir;
    const auto clips = make_clips(dir.path(), 51);
    // Never counted, never deleted, however old.
    const auto ancient = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    for (const char* other : {"OLD.MP4", "notes.txt", ".mp4", "c.mp4.part"}) {
        test::write_file(dir / other, "keep");
        fs::last_write_time(dir / other, ancient);
    }
    fs::create_directory(dir / "folder.mp4");
    fs::last_write_time(dir / "folder.mp4", ancient);

    prune_clips_folder(dir.path());
    EXPECT_FALSE(fs::exists(clips[0]));
    for (std::size_t i = 1; i < clips.size(); ++i) EXPECT_TRUE(fs::exists(clips[i])) << i;
    for (const char* other : {"OLD.MP4", "notes.txt", ".mp4", "c.mp4.part", "folder.mp4"})
        EXPECT_TRUE(fs::exists(dir / other)) << other;

    prune_clips_folder(dir.path());  // 50 left: nothing more goes
    EXPECT_EQ(collect_clip_files(dir.path()).size(), 50u);
}

// Entries named like clips that are no regular files: counted, they would
// push a real clip out; deleted, a link would go instead of a clip.
TEST(ClipRetention, OnlyRegularFilesAreCountedAndDeleted) {
    test::TempDir dir;
    test::TempDir elsewhere;
    const auto clips = make_clips(dir.path(), 50);
    const auto ancient = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    const auto fresh = fs::file_time_type::clock::now();

    test::write_file(elsewhere / "old.mp4", "x");
    fs::last_write_time(elsewhere / "old.mp4", ancient);
    fs::create_symlink(elsewhere / "old.mp4", dir / "old-link.mp4");
    test::write_file(elsewhere / "new.mp4", "x");
    fs::last_write_time(elsewhere / "new.mp4", fresh);
    fs::create_symlink(elsewhere / "new.mp4", dir / "new-link.mp4");
    fs::create_symlink(elsewhere / "missing.mp4", dir / "broken-link.mp4");
    ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
    fs::last_write_time(dir / "pipe.mp4", fresh);

    const std::vector<fs::path> others = {dir / "old-link.mp4", dir / "new-link.mp4", dir / "broken-link.mp4",
                                          dir / "pipe.mp4"};
    EXPECT_EQ(collect_clip_files(dir.path()).size(), 50u);
    prune_clips_folder(dir.path());
    for (const auto& c : clips) EXPECT_TRUE(fs::exists(c)) << c;
    for (const auto& o : others) EXPECT_TRUE(fs::exists(fs::symlink_status(o))) << o;
    EXPECT_TRUE(fs::exists(elsewhere / "old.mp4"));

    // One more clip: the oldest regular file goes, and only it.
    test::write_file(dir / "newest.mp4", "x");
    fs::last_write_time(dir / "newest.mp4", fresh);
    prune_clips_folder(dir.path());
    EXPECT_FALSE(fs::exists(clips[0]));
    for (std::size_t i = 1; i < clips.size(); ++i) EXPECT_TRUE(fs::exists(clips[i])) << i;
    for (const auto& o : others) EXPECT_TRUE(fs::exists(fs::symlink_status(o))) << o;
}

TEST(ClipRetention, TheClipJustWrittenIsSparedEvenWithTheOldestTime) {
    test::TempDir dir;
    const auto clips = make_clips(dir.path(), 51);
    // clips[0] plays the new clip whose time reads older than the rest
    // (files copied in with times from the future, a clock set back).
    prune_clips_folder(dir.path(), kKeptClips, clips[0]);
    for (const auto& c : clips) EXPECT_TRUE(fs::exists(c)) << c;

    prune_clips_folder(dir.path(), kKeptClips, clips[50]);
    EXPECT_FALSE(fs::exists(clips[0]));
    EXPECT_EQ(collect_clip_files(dir.path()).size(), 50u);
}

TEST(ClipRetention, MissingFolderIsIgnored) {
    test::TempDir dir;
    EXPECT_TRUE(collect_clip_files(dir / "missing").empty());
    prune_clips_folder(dir / "missing");
}

// The writer the engine hands over: like the real one, it may fail before
// touching the file, or delete whatever lies at the path and write there.
struct FakeWriter {
    std::vector<std::pair<fs::path, uint32_t>> calls;
    std::optional<std::string> fail;
    std::string partial;  // bytes left behind by a failing write
    ClipWriter fn() {
        return [this](const fs::path& p, uint32_t seconds) -> std::optional<std::string> {
            calls.emplace_back(p, seconds);
            if (fail && partial.empty()) return fail;  // failed before touching the file
            std::error_code ec;
            fs::remove(p, ec);
            if (fail) {
                test::write_file(p, partial);
                return fail;
            }
            test::write_file(p, "clip " + std::to_string(calls.size()));
            return std::nullopt;
        };
    }
};

class SaveClip : public test::TempHomeTest {
protected:
    SaveClip() : zone_("UTC0") { fs::create_directories(folder_); }
    std::string log() { return test::read_file(data() / "tarvostudio.log"); }
    fs::path folder_ = home() / "Videos" / "Tarvo Studio";
    LocalZone zone_;
};

TEST_F(SaveClip, NamesWritesLogsAndPrunes) {
    const auto old = make_clips(folder_, 50, "old");
    FakeWriter w;
    auto saved = save_named_clip("Road: Dust", "kill", folder_, kSunday2107, w.fn());
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.path, folder_ / "Road Dust 2025-03-09 21-07-05.mp4");
    ASSERT_EQ(w.calls.size(), 1u);
    EXPECT_EQ(w.calls[0].first, saved.path);
    EXPECT_EQ(w.calls[0].second, 30u);
    EXPECT_EQ(test::read_file(saved.path), "clip 1");
    EXPECT_NE(log().find("Clip écrit en "), std::string::npos);
    EXPECT_NE(log().find(" ms : " + saved.path.string()), std::string::npos);
    EXPECT_FALSE(fs::exists(old[0]));  // 51 files: the oldest went
    EXPECT_TRUE(fs::exists(old[1]));
}

TEST_F(SaveClip, TwoClipsInOneSecondBothSurvive) {
    FakeWriter w;
    auto a = save_named_clip("Skarnel", "hotkey", folder_, kSunday2107, w.fn());
    auto b = save_named_clip("Skarnel", "hotkey", folder_, kSunday2107, w.fn());
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(a.path.filename(), "Skarnel 2025-03-09 21-07-05.mp4");
    EXPECT_EQ(b.path.filename(), "Skarnel 2025-03-09 21-07-05-2.mp4");
    EXPECT_EQ(test::read_file(a.path), "clip 1");
    EXPECT_EQ(test::read_file(b.path), "clip 2");
    EXPECT_EQ(w.calls[1].second, 300u);
}

TEST_F(SaveClip, AClipsFolderRemovedWhileRunningIsMadeAgain) {
    fs::remove_all(folder_);
    FakeWriter w;
    auto saved = save_named_clip("Skarnel", "hotkey", folder_, kSunday2107, w.fn());
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_EQ(saved.path.parent_path(), folder_);
    EXPECT_EQ(test::read_file(saved.path), "clip 1");
}

TEST_F(SaveClip, FailureLogsDeletesNothingAndTakesBackItsEmptyFile) {
    make_clips(folder_, 51, "old");
    FakeWriter w;
    w.fail = "Pas encore d'images, réessaie dans une seconde";
    auto saved = save_named_clip("Skarnel", "hotkey", folder_, kSunday2107, w.fn());
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(saved.error, *w.fail);
    EXPECT_NE(log().find("Clip raté : Pas encore d'images, réessaie dans une seconde"), std::string::npos);
    EXPECT_EQ(collect_clip_files(folder_).size(), 51u);  // nothing pruned
    EXPECT_FALSE(fs::exists(w.calls[0].first));          // no empty clip left behind

    // What a failing writer did write stays for the user to look at.
    w.partial = "half a clip";
    saved = save_named_clip("Skarnel", "hotkey", folder_, kSunday2107, w.fn());
    EXPECT_FALSE(saved.ok);
    EXPECT_EQ(test::read_file(w.calls[1].first), "half a clip");
}

}  // namespace
}  // namespace tarvo
