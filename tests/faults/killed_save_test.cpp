// Saves killed (SIGKILL) at random points: a child process saves through the
// program's own code, alternating two versions, and is killed 50 times per
// kind of save. After each kill every file is the old or the new version
// whole, and what the next start reads is one of them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>

#include "../engine/h264_units.h"
#include "testkit/media_probe.h"
#include "testkit/run_tool.h"
#include "engine/clip_naming.h"
#include "engine/clip_publish.h"
#include "engine/save_journal.h"
#include "engine/clip_writer.h"
#include "app/program_end.h"
#include "bus/work_gate.h"
#include "platform/termination_signals.h"
#include "library/clip_list.h"
#include "library/library.h"
#include "library/library_json.h"
#include "save_loop.h"
#include "save_versions.h"
#include "small_disk.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 50;

// The saver, a child of the test running until it is killed; its "saved"
// lines tell when each save ended.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(out[0]);
            const int fd = out[1];
            const int code = test::run_saves(args.at(0), args.at(1), args.size() > 2 ? args[2] : "", [fd] {
                if (::write(fd, "saved\n", 6) != 6) ::_exit(3);
            });
            ::_exit(code);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    ~Helper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // Waits for the next "saved" line; false when the helper ended or took over 60 s.
    bool next_save() {
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                buffer_.erase(0, nl + 1);
                return true;
            }
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) return false;
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Reads whatever "saved" lines wait, so that the saver never blocks on a full pipe.
    void drain() {
        pollfd p{out_, POLLIN, 0};
        char chunk[4096];
        while (::poll(&p, 1, 0) > 0 && ::read(out_, chunk, sizeof chunk) > 0) {
        }
        buffer_.clear();
    }

    // Stops it where it is (SIGSTOP), and lets it go on.
    void pause() {
        ::kill(pid_, SIGSTOP);
        int status = 0;
        ::waitpid(pid_, &status, WUNTRACED);
    }
    void resume() { ::kill(pid_, SIGCONT); }

    // Kills it with SIGKILL; true when it was still running until then.
    bool kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

struct Round {
    std::vector<std::string> args;
    // Checks the files after the kill; returns whether a save was caught half-way.
    std::function<bool()> check;
    // Whether a save is under way now (its temporary file exists).
    std::function<bool()> writing;
};

// The first round lets two saves end and times them: from the start to the
// second save, and one save alone (first to second). Every later round starts
// a saver and kills it at a random point: even rounds within the two saves'
// span from its start, so kills land before, during and between saves alike;
// odd rounds once its first save has ended, within one save's time, so that
// kills land inside the save loop itself even when a loaded machine is slow
// to run the saver at all; and every fourth round while the saver is
// stopped with a save's temporary file present, so that some kills surely
// land in the middle of a write however small a share of a save writing takes.
void kill_rounds(const Round& round, int& torn) {
    std::mt19937 random(std::random_device{}());
    torn = 0;
    std::chrono::microseconds span{0}, one_save{0};
    {
        Helper helper(round.args);
        const auto start = Clock::now();
        ASSERT_TRUE(helper.next_save()) << "the saver ended before its first save";
        const auto first = Clock::now();
        ASSERT_TRUE(helper.next_save());
        span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
        one_save = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - first);
        ASSERT_TRUE(helper.kill());
        round.check();
    }
    for (int i = 0; i < kKills; ++i) {
        Helper helper(round.args);
        const bool in_loop = i % 2 == 1;
        if (in_loop) {
            ASSERT_TRUE(helper.next_save()) << "round " << i << ": the saver ended before its first save";
        }
        if (i % 4 == 3) {
            // Stopped at random points until it is stopped in the middle of
            // a write (a write on a fast disk takes a small share of a save).
            const auto limit = Clock::now() + std::chrono::seconds(20);
            bool caught = false;
            while (!caught && Clock::now() < limit) {
                helper.drain();
                std::this_thread::sleep_for(std::chrono::microseconds(random() % (one_save.count() + 1)));
                helper.pause();
                caught = round.writing();
                if (!caught) helper.resume();
            }
            ASSERT_TRUE(caught) << "round " << i << ": the saver was never stopped in the middle of a write";
        } else {
            // The random point where the kill lands, not a wait for anything.
            const auto window = in_loop ? one_save : span;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (window.count() + 1)));
        }
        ASSERT_TRUE(helper.kill()) << "round " << i << ": the saver ended by itself";
        if (round.check()) ++torn;
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "round " << i;
            return;
        }
    }
}

// Files of the user's own in the clips folder that look like a save's debris
// (an empty video beside a download's ".part", an empty MP4): the sweep of
// the next start must leave them as they are.
const std::vector<std::pair<std::string, std::string>> kUserFiles = {
    {"Holiday 01.mp4", ""}, {"Holiday 01.mp4.part", "half a download"}, {"notes.mp4", ""}, {"video.mp4.part", "x"}};

void place_user_files(const fs::path& folder) {
    for (const auto& [name, bytes] : kUserFiles) test::write_file(folder / name, bytes);
}

bool user_file(const fs::path& path) {
    return std::any_of(kUserFiles.begin(), kUserFiles.end(), [&](const auto& f) { return path.filename() == f.first; });
}

bool temp_left(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder)) {
        if (user_file(e.path())) continue;
        const auto ext = e.path().extension();
        if (ext == ".tmp" || ext == ".part") return true;
    }
    return false;
}

// The data and clips folders on a tmpfs of their own for the clip saves: a
// kill is about the process, not the disk, and saves there take no disk
// flush, so the rounds stay short on a busy machine.
class KilledSaveTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER(disk_.error().empty(), "tmpfs de test (" + disk_.error() + ")");
        env_.set("TARVO_STUDIO_DATA_DIR", (disk_ / "appdata" / "TarvoStudio").string());
        env_.set("HOME", (disk_ / "home").string());
        env_.set("USERPROFILE", (disk_ / "home").string());
        fs::create_directories(data());
    }
    fs::path data() const { return disk_ / "appdata" / "TarvoStudio"; }
    fs::path home() const { return disk_ / "home"; }
    test::SmallDisk disk_{256 * 1024 * 1024};
};

TEST_F(KilledSaveTest, SettingsLibrarySceneAndLayersAreAlwaysOneWholeVersion) {
    // These on the disk: its flush keeps each small write open long enough
    // for kills to land inside it.
    const fs::path files = data_parent() / "TarvoStudio";
    env_.set("TARVO_STUDIO_DATA_DIR", files.string());
    fs::create_directories(files / "overlays");
    test::write_file(files / "overlays" / "logo.png", "png");
    test::write_file(files / "overlays" / "cadre.png", "png");
    const std::string folder = files.string();

    struct Kind {
        std::string mode;
        std::string file;
        std::function<std::string(int)> text;
        std::function<bool(int)> reads_as;  // what the next start reads is version v
    };
    const Kind kinds[] = {
        {"config", "config.json", [](int v) { return *config_file_text(test::config_version(v)); },
         [](int v) { return load_config() == test::config_version(v); }},
        {"library", "library.json", [](int v) { return *library_text(test::library_version(v)); },
         [](int v) {
             std::lock_guard lock(library_lock());
             return load_library() == test::library_version(v);
         }},
        {"scene", "scene.json", [](int v) { return scene_file_text(test::scene_version(v)); },
         [&](int v) { return SceneStore{[&] { return files; }}.get() == test::scene_version(v); }},
        {"studio", "studio.json", [](int v) { return layers_file_text(test::layers_version(v)); },
         [&](int v) {
             return LayerStore{[&] { return files; }, [&] { return files / "overlays"; }}.get().second ==
                    test::layers_version(v);
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.mode);
        const std::string v0 = kind.text(0), v1 = kind.text(1);
        int torn = 0;
        kill_rounds({{kind.mode, folder},
                     [&] {
                         const std::string now = test::read_file(files / kind.file);
                         const int v = now == v0 ? 0 : now == v1 ? 1 : -1;
                         EXPECT_NE(v, -1) << kind.file << " torn: " << now.size() << " bytes";
                         if (v >= 0) {
                             EXPECT_TRUE(kind.reads_as(v)) << kind.file;
                         }
                         return temp_left(files);
                     },
                     [&] { return temp_left(files); }},
                    torn);
        std::cout << kind.mode << ": " << kKills << " kills, " << torn << " in the middle of a write\n";
        EXPECT_GT(torn, 0) << "no kill landed during a write";
        for (const auto& e : fs::directory_iterator(files)) {
            if (e.path().extension() == ".tmp") fs::remove(e.path());
        }
    }
}

bool whole_clip(const fs::path& file, double seconds) {
    const auto f = test::probe(file, "-show_entries format=duration:stream=codec_name");
    // The cut starts at the keyframe before the span, up to a second earlier.
    return f.count("duration") && std::stod(f.at("duration")) > seconds - 0.5 &&
           std::stod(f.at("duration")) < seconds + 1.5 && test::index_first(file);
}

// The clips folder once a save ended, by a kill and the sweep of the next
// start (`sweep`) or by the program's own end: the earlier clip as it was,
// the user's files as they were, and every other file a whole clip that the
// list shows; no empty file, no part file, no journal left.
bool check_clips_folder(const fs::path& folder, const fs::path& earlier, const std::string& earlier_bytes,
                        double seconds, bool sweep = true) {
    bool torn = false;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (user_file(e.path())) continue;
        const auto ext = e.path().extension();
        if (ext == ".tmp" || ext == ".part" || (e.path() != earlier && fs::file_size(e.path()) == 0)) torn = true;
    }
    if (sweep) remove_torn_saves(folder);
    EXPECT_FALSE(fs::exists(save_journal_path()));
    std::vector<fs::path> made;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path() == earlier || user_file(e.path())) continue;
        made.push_back(e.path());
    }
    EXPECT_EQ(test::read_file(earlier), earlier_bytes);
    for (const auto& [name, bytes] : kUserFiles) EXPECT_EQ(test::read_file(folder / name), bytes) << name;
    // The user's empty "notes.mp4" and "Holiday 01.mp4" are no clips: the list leaves them out.
    EXPECT_EQ(list_clips_in(folder, {}).size(), made.size() + 1);
    for (const auto& clip : made) {
        EXPECT_TRUE(has_mp4_extension(clip.filename())) << clip;
        EXPECT_TRUE(is_own_clip_name(clip.filename().string())) << clip;
        EXPECT_TRUE(whole_clip(clip, seconds)) << clip << " (" << fs::file_size(clip) << " bytes)";
        fs::remove(clip);
    }
    return torn;
}

bool make_clip(const fs::path& file) {
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=30 -f lavfi -i sine=frequency=1000:sample_rate=48000 "
        "-t 6 -c:v libx264 -preset veryfast -bf 0 -g 30 -pix_fmt yuv420p -c:a aac -ac 2 -movflags +faststart " +
        test::shell_quote(file.string()) + " 2>&1";
    return test::run_tool(cmd).exit_code == 0;
}

TEST_F(KilledSaveTest, ClipSavesAndTrimsLeaveWholeClipsOrNothingListed) {
    TARVO_REQUIRE_PEER(test::tool_available("ffmpeg") && test::tool_available("ffprobe"), "ffmpeg/ffprobe");
    const fs::path clips = home() / "Videos";
    fs::create_directories(clips);
    const fs::path earlier = clips / "Skarnel 2025-03-09 21-07-05.mp4";
    ASSERT_TRUE(make_clip(earlier));
    const std::string earlier_bytes = test::read_file(earlier);
    place_user_files(clips);
    {
        std::lock_guard lock(library_lock());
        ASSERT_TRUE(save_library({{earlier.string(), "Beau tir", "kill", 0, "", "Skarnel"}}).ok());
    }

    ASSERT_FALSE(test::make_h264_units(tmp_.path(), 6, 30, "320x180").empty());
    const fs::path stream = tmp_.path() / "stream.h264";

    int torn = 0;
    kill_rounds({{"clip", clips.string(), stream.string()},
                 [&] { return check_clips_folder(clips, earlier, earlier_bytes, 3.0); },
                 [&] { return temp_left(clips); }},
                torn);
    std::cout << "clip: " << kKills << " kills, " << torn << " in the middle of a save\n";
    EXPECT_GT(torn, 0);

    kill_rounds({{"trim", clips.string(), earlier.string()},
                 [&] {
                     const bool t = check_clips_folder(clips, earlier, earlier_bytes, 3.0);
                     const auto library = parse_library(test::read_file(library_path()));
                     EXPECT_TRUE(library.has_value()) << "library.json torn";
                     return t || temp_left(data());
                 },
                 [&] { return temp_left(clips) || temp_left(data()); }},
                torn);
    std::cout << "trim: " << kKills << " kills, " << torn << " in the middle of a save\n";
    EXPECT_GT(torn, 0);
    EXPECT_EQ(find_entry(earlier.string()).title, "Beau tir");
}

// The program asked to end (a logout's SIGTERM, a terminal's Ctrl+C) while
// it saves clips: a child saves on a thread of its own, each save under its
// pass of the work gate as the engine's are, takes the signals as the
// program does, and ends through the program's end. Writes "ready" once the
// signals are taken, "saved" after each save. Its status is 0 when no work
// was left at its end.
[[noreturn]] void save_until_signal(const fs::path& folder, const fs::path& stream, std::chrono::milliseconds finish,
                                    int out) {
    static ProgramEnd* end = new ProgramEnd(work_gate(), EndTimes{.finish = finish, .live = std::chrono::milliseconds(0), .abandon = std::chrono::milliseconds(5000)},
                                            nullptr, [](int status) {
                                                std::fflush(nullptr);
                                                ::_exit(work_gate().counts().total() == 0 ? status : 4);
                                            });
    platform::watch_termination_signals([](int) { end->request(0, EndCause::Signal); });
    auto say = [out](const char* line) {
        if (::write(out, line, std::strlen(line)) < 0) ::_exit(3);
    };
    std::ifstream in(stream, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const ClipSource source = test::clip_source_from_units(test::split_access_units(bytes), 30, 320, 180, 3);
    say("ready\n");
    std::thread saver([&] {
        auto write = [&](const fs::path& path, uint32_t seconds) { return save_clip(source, path, seconds); };
        for (uint64_t at = 1741560000;; ++at) {
            WorkPass pass = work_gate().enter(WorkKind::ClipSave);
            if (!pass) return;
            if (!save_named_clip("Skarnel", "hotkey", folder, at, write).ok) return;
            say("saved\n");
        }
    });
    saver.join();
    for (;;) ::pause();
}

TEST_F(KilledSaveTest, ASignalDuringASaveEndsTheProgramWithItsSaveFinishedOrTakenBack) {
    TARVO_REQUIRE_PEER(test::tool_available("ffmpeg") && test::tool_available("ffprobe"), "ffmpeg/ffprobe");
    const fs::path clips = home() / "Videos";
    fs::create_directories(clips);
    const fs::path earlier = clips / "Skarnel 2025-03-09 21-07-05.mp4";
    ASSERT_TRUE(make_clip(earlier));
    const std::string earlier_bytes = test::read_file(earlier);
    place_user_files(clips);
    ASSERT_FALSE(test::make_h264_units(tmp_.path(), 6, 30, "320x180").empty());
    const fs::path stream = tmp_.path() / "stream.h264";

    std::mt19937 random(std::random_device{}());
    constexpr int kRounds = 12;
    int mid_write = 0;
    for (int i = 0; i < kRounds; ++i) {
        // Even rounds let the save under way finish; odd ones give it up at once.
        const auto finish = std::chrono::milliseconds(i % 2 == 0 ? 4000 : 0);
        const int signal = i % 3 == 2 ? SIGINT : SIGTERM;
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(pipe_fds[0]);
            save_until_signal(clips, stream, finish, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        std::string said;
        auto read_line = [&] {
            char buf[256];
            pollfd p{pipe_fds[0], POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) return false;
            const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
            if (n <= 0) return false;
            said.append(buf, static_cast<size_t>(n));
            return true;
        };
        while (said.find("ready\n") == std::string::npos) ASSERT_TRUE(read_line()) << "round " << i;
        if (i % 4 == 1 || i % 4 == 2) {
            // Stopped until it is in the middle of a write, then signalled there.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            bool caught = false;
            while (!caught && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 200'000));
                ::kill(pid, SIGSTOP);
                int status = 0;
                ::waitpid(pid, &status, WUNTRACED);
                caught = temp_left(clips);
                if (!caught) ::kill(pid, SIGCONT);
            }
            EXPECT_TRUE(caught) << "round " << i << ": never stopped in the middle of a write";
            mid_write += caught;
            ::kill(pid, signal);
            ::kill(pid, SIGCONT);
        } else {
            // A random point of the saves.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 1'500'000));
            ::kill(pid, signal);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(pipe_fds[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "round " << i << ": status " << status << (WIFSIGNALED(status) ? " (signal)" : "");
        // No sweep: what the program left at its own end must be clean already.
        check_clips_folder(clips, earlier, earlier_bytes, 3.0, false);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "round " << i;
            return;
        }
    }
    std::cout << "signals: " << kRounds << " rounds, " << mid_write << " in the middle of a write\n";
}

}  // namespace
}  // namespace tarvo
