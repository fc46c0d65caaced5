#include "engine/clip_naming.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "library/library.h"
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

// A folder of clips named as the program names them, with last-write times
// one minute apart, oldest first.
std::vector<fs::path> make_clips(const fs::path& folder, int count, const std::string& game = "Skarnel") {
    std::vector<fs::path> paths;
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (int i = 0; i < count; ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2025-03-09 %02d-%02d-00", 10 + i / 60, i % 60);
        auto p = folder / (game + " " + stamp + ".mp4");
        test::write_file(p, "x");
        fs::last_write_time(p, base + std::chrono::minutes(i));
        paths.push_back(p);
    }
    return paths;
}

// A library that knows every path given to it, or none.
std::vector<bool> knows_all(const std::vector<fs::path>& paths) { return std::vector<bool>(paths.size(), true); }

TEST(ClipRetention, OwnNamesAreTheProgramsNamingForms) {
    struct Case {
        const char* name;
        bool own;
    };
    const Case cases[] = {
        {"Skarnel 2025-03-09 21-07-05.mp4", true},
        {"Road Dust 2025-03-09 21-07-05.mp4", true},
        {"Clip 2025-03-09 21-07-05.mp4", true},
        {"Skarnel 2025-03-09 21-07-05-2.mp4", true},
        {"Skarnel 2025-03-09 21-07-05-17.mp4", true},
        {"Skarnel 2025-03-09 21-07-05 (extrait).mp4", true},
        {"Skarnel 2025-03-09 21-07-05 (extrait 3).mp4", true},
        {"Skarnel 2025-03-09 21-07-05-2 (extrait).mp4", true},
        {"Skarnel 2025-03-09 21-07-05 (extrait) (extrait 2).mp4", true},
        {"Holiday 01.mp4", false},
        {"Holiday 2025-03-09.mp4", false},
        {"Skarnel 2025-03-09 21-07-05.MP4", false},
        {"Skarnel 2025-03-09 21-07-05.mp4.part", false},
        {"Skarnel 2025-03-09 21-07-05.mkv", false},
        {"Skarnel 2025-03-09 21-07-05 copy.mp4", false},
        {"Skarnel 2025-03-09 21-07-05 (extrait x).mp4", false},
        {"Skarnel 2025-03-09 21-07-05 (extrait ).mp4", false},
        {"Skarnel 2025-3-9 21-7-5.mp4", false},
        {"Skarnel 2025-03-09_21-07-05.mp4", false},
        {"2025-03-09 21-07-05.mp4", false},
        {" 2025-03-09 21-07-05.mp4", false},
        {"Road: Dust 2025-03-09 21-07-05.mp4", false},  // a game text the program cleans
        {" Skarnel 2025-03-09 21-07-05.mp4", false},
        {"Skarnel 1741554425.mp4", false},  // the year-0 stamp reads like any numbered video
        {".mp4", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_own_clip_name(c.name), c.own) << c.name;
}

TEST(ClipRetention, FiftyNewestOwnClipsStayAndNothingElseCountsOrGoes) {
    test::TempDir dir;
    const auto clips = make_clips(dir.path(), 51);
    // Never counted, never deleted, however old: other names, and a clip
    // name that the library does not hold.
    const auto ancient = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    const std::vector<std::string> others = {"OLD.MP4", "notes.txt", ".mp4", "c.mp4.part", "Holiday 01.mp4",
                                             "Skarnel 2025-03-09 21-07-05.MP4", "Bureau 2024-01-01 10-00-00.mp4"};
    for (const auto& other : others) {
        test::write_file(dir / other, "keep");
        fs::last_write_time(dir / other, ancient);
    }
    fs::create_directory(dir / "folder.mp4");
    fs::last_write_time(dir / "folder.mp4", ancient);
    const fs::path unknown = dir / "Bureau 2024-01-01 10-00-00.mp4";
    auto lookup = [&](const std::vector<fs::path>& paths) {
        std::vector<bool> known;
        for (const auto& p : paths) known.push_back(p != unknown);
        return known;
    };

    prune_clips_folder(dir.path(), lookup);
    EXPECT_FALSE(fs::exists(clips[0]));
    for (std::size_t i = 1; i < clips.size(); ++i) EXPECT_TRUE(fs::exists(clips[i])) << i;
    for (const auto& other : others) EXPECT_TRUE(fs::exists(dir / other)) << other;
    EXPECT_TRUE(fs::exists(dir / "folder.mp4"));

    prune_clips_folder(dir.path(), lookup);  // 50 left: nothing more goes
    EXPECT_EQ(collect_clip_files(dir.path()).size(), 50u + 2u);

    // Without a library to ask, nothing counts as the program's.
    make_clips(dir.path(), 3, "Bureau");
    prune_clips_folder(dir.path(), nullptr);
    EXPECT_EQ(collect_clip_files(dir.path()).size(), 52u + 3u);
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
    fs::create_symlink(elsewhere / "old.mp4", dir / "Link 2020-01-01 00-00-00.mp4");
    test::write_file(elsewhere / "new.mp4", "x");
    fs::last_write_time(elsewhere / "new.mp4", fresh);
    fs::create_symlink(elsewhere / "new.mp4", dir / "Link 2030-01-01 00-00-00.mp4");
    fs::create_symlink(elsewhere / "missing.mp4", dir / "Link 2020-01-02 00-00-00.mp4");
    ASSERT_EQ(::mkfifo((dir / "Pipe 2030-01-01 00-00-00.mp4").c_str(), 0600), 0);
    fs::last_write_time(dir / "Pipe 2030-01-01 00-00-00.mp4", fresh);

    const std::vector<fs::path> others = {dir / "Link 2020-01-01 00-00-00.mp4", dir / "Link 2030-01-01 00-00-00.mp4",
                                          dir / "Link 2020-01-02 00-00-00.mp4", dir / "Pipe 2030-01-01 00-00-00.mp4"};
    EXPECT_EQ(collect_clip_files(dir.path()).size(), 50u);
    prune_clips_folder(dir.path(), knows_all);
    for (const auto& c : clips) EXPECT_TRUE(fs::exists(c)) << c;
    for (const auto& o : others) EXPECT_TRUE(fs::exists(fs::symlink_status(o))) << o;
    EXPECT_TRUE(fs::exists(elsewhere / "old.mp4"));

    // One more clip: the oldest regular file goes, and only it.
    test::write_file(dir / "Skarnel 2030-01-01 00-00-00.mp4", "x");
    fs::last_write_time(dir / "Skarnel 2030-01-01 00-00-00.mp4", fresh);
    prune_clips_folder(dir.path(), knows_all);
    EXPECT_FALSE(fs::exists(clips[0]));
    for (std::size_t i = 1; i < clips.size(); ++i) EXPECT_TRUE(fs::exists(clips[i])) << i;
    for (const auto& o : others) EXPECT_TRUE(fs::exists(fs::symlink_status(o))) << o;
}

TEST(ClipRetention, TheClipJustWrittenIsSparedEvenWithTheOldestTime) {
    test::TempDir dir;
    const auto clips = make_clips(dir.path(), 51);
    // clips[0] plays the new clip whose time reads older than the rest
    // (files copied in with times from the future, a clock set back).
    prune_clips_folder(dir.path(), knows_all, kKeptClips, clips[0]);
    for (const auto& c : clips) EXPECT_TRUE(fs::exists(c)) << c;

    prune_clips_folder(dir.path(), knows_all, kKeptClips, clips[50]);
    EXPECT_FALSE(fs::exists(clips[0]));
    EXPECT_EQ(collect_clip_files(dir.path()).size(), 50u);
}

TEST(ClipRetention, MissingFolderIsIgnored) {
    test::TempDir dir;
    EXPECT_TRUE(collect_clip_files(dir / "missing").empty());
    prune_clips_folder(dir / "missing", knows_all);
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
    SaveClip() : zone_("UTC0") {
        fs::create_directories(folder_);
        set_clip_library_lookup(engine_clips_held);
    }
    ~SaveClip() override { set_clip_library_lookup(nullptr); }
    // Records the clips in library.json, as the program does once the engine saved each.
    static void record(const std::vector<fs::path>& clips) {
        for (const auto& c : clips) ASSERT_TRUE(record_clip(c.string(), "hotkey", "", "Skarnel", true).ok());
    }
    std::string log() { return test::read_file(data() / "tarvostudio.log"); }
    fs::path folder_ = home() / "Videos" / "Tarvo Studio";
    LocalZone zone_;
};

TEST_F(SaveClip, NamesWritesLogsAndPrunes) {
    const auto old = make_clips(folder_, 50, "Old");
    record(old);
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
    EXPECT_NE(log().find("Clip effacé (seuls les 50 plus récents sont gardés) : " + old[0].string()), std::string::npos);
    EXPECT_EQ(log().find("Clip effacé (seuls les 50 plus récents sont gardés) : " + old[1].string()), std::string::npos);
}

// The clips folder a link to the user's own folder of holiday videos, all
// older than every clip: a save deletes the oldest clip of the program's,
// never a video of the user's, nor a file named like a clip that the
// library does not hold.
TEST_F(SaveClip, RetentionNeverDeletesTheUsersOwnVideos) {
    const fs::path videos = home() / "Vacances";
    fs::create_directories(videos);
    fs::remove_all(folder_);
    fs::create_directory_symlink(videos, folder_);
    const auto ancient = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    std::vector<fs::path> holidays;
    for (int i = 1; i <= 55; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Holiday %02d.mp4", i);
        holidays.push_back(videos / name);
        test::write_file(holidays.back(), "holiday " + std::to_string(i));
        fs::last_write_time(holidays.back(), ancient + std::chrono::minutes(i));
    }
    const fs::path lookalike = folder_ / "Skarnel 2020-01-01 00-00-00.mp4";  // named like a clip, not in the library
    test::write_file(lookalike, "mine");
    fs::last_write_time(lookalike, ancient);
    const auto clips = make_clips(folder_, 50);
    record(clips);

    FakeWriter w;
    auto saved = save_named_clip("Skarnel", "hotkey", folder_, kSunday2107, w.fn());
    ASSERT_TRUE(saved.ok) << saved.error;
    for (const auto& h : holidays) EXPECT_TRUE(fs::exists(h)) << h;
    EXPECT_TRUE(fs::exists(lookalike));
    EXPECT_FALSE(fs::exists(clips[0]));  // 51 clips of the program's: its oldest went
    for (std::size_t i = 1; i < clips.size(); ++i) EXPECT_TRUE(fs::exists(clips[i])) << i;
    EXPECT_TRUE(fs::exists(saved.path));

    record({saved.path});  // as the program does once the clip is saved

    // A trimmed copy counts as one of the program's clips too.
    const fs::path excerpt = folder_ / "Skarnel 2025-03-09 10-01-00 (extrait).mp4";
    test::write_file(excerpt, "x");
    fs::last_write_time(excerpt, ancient);
    record({excerpt});
    saved = save_named_clip("Skarnel", "hotkey", folder_, kSunday2107 + 1, w.fn());
    ASSERT_TRUE(saved.ok) << saved.error;
    EXPECT_FALSE(fs::exists(excerpt));
    EXPECT_FALSE(fs::exists(clips[1]));
    EXPECT_EQ(fs::is_symlink(folder_), true);
    for (const auto& h : holidays) EXPECT_TRUE(fs::exists(h)) << h;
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
    record(make_clips(folder_, 51, "Old"));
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
