// The running program as the user meets it on the desktop: its window, its
// tray menu and its clip hot key.
#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <sys/syscall.h>
#include <cstdlib>

#include "fake_site.h"
#include "testkit/child_process.h"
#include "testkit/status_notifier_client.h"
#include "program_fixture.h"
#include "update_offer.h"
#include "library/entry.h"
#include "library/library_json.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ProgramRun;
using test::DesktopProgramTest;
using test::ProgramTest;
using test::read_file;

TEST_F(DesktopProgramTest, SecondLaunchBringsTheRunningInstancesWindow) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(main_windows(), 0) << "a later start stays in the notification area";

    ProgramRun second({}, output("second"));
    ASSERT_EQ(second.wait_exit(60s), 0) << read_file(output("second"));
    EXPECT_TRUE(test::wait_until([&] { return main_windows() == 1; }, 30s)) << read_file(output("first"));
    EXPECT_FALSE(first_->wait_exit(0ms)) << read_file(output("first"));
}

// The engine switch from the window restarts the program with "--show":
// the new instance comes back with its window, not only in the tray.
TEST_F(DesktopProgramTest, ARestartAskedFromTheWindowOpensTheWindow) {
    test::write_file(data() / "config.json", test::kUsedBefore);
    ProgramRun restarted({"--restart", "--show"}, output("restarted"));
    ASSERT_TRUE(wait_ready(restarted)) << read_file(output("restarted"));
    EXPECT_TRUE(test::wait_until([&] { return main_windows() == 1; }, 60s)) << read_file(output("restarted"));
}

// Two launches at the same moment, four rounds in the same runtime folder:
// whichever becomes the instance, the other's request reaches it and the
// window shows.
TEST_F(DesktopProgramTest, LaunchesAtTheSameMomentShowTheWindow) {
    test::write_file(data() / "config.json", test::kUsedBefore);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
        ProgramRun first({}, output(a));
        ProgramRun second({}, output(b));
        ProgramRun* ended = nullptr;
        ASSERT_TRUE(test::wait_until([&] {
            ended = first.wait_exit(0ms) ? &first : second.wait_exit(0ms) ? &second : nullptr;
            return ended != nullptr;
        }, 60s)) << "one launch hands over and ends";
        EXPECT_EQ(ended->wait_exit(0ms), 0) << read_file(output(a)) << read_file(output(b));
        ProgramRun& instance = ended == &first ? second : first;
        EXPECT_TRUE(test::wait_until([&] { return main_windows() == 1; }, 60s))
            << "the request of the launch that ended was lost\n" << read_file(output(a)) << read_file(output(b));
        EXPECT_FALSE(instance.wait_exit(0ms));
        instance.stop();
        ASSERT_TRUE(test::wait_until([&] { return main_windows() == 0; }, 30s));
    }
}

// The icons of a process among the watcher's registrations: each icon's
// object path carries the pid of the process that made it.
int icons_of(const std::vector<std::string>& registered, pid_t pid) {
    const std::string mark = "_" + std::to_string(pid) + "_";
    int n = 0;
    for (const auto& path : registered)
        if (path.find(mark) != std::string::npos) ++n;
    return n;
}

// Racing launches, ten rounds of two: the instance that stays always puts
// exactly one icon on the desktop's panel, and the launch that handed over
// none. (The indicator library once lost its registration when it saw the
// watcher before its own bus connection.)
TEST_F(DesktopProgramTest, RacingLaunchesLeaveExactlyOneTrayIcon) {
    test::write_file(data() / "config.json", test::kUsedBefore);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string a = "race-a" + std::to_string(round), b = "race-b" + std::to_string(round);
        ProgramRun first({}, output(a));
        ProgramRun second({}, output(b));
        const pid_t pids[2] = {first.pid(), second.pid()};
        ProgramRun* ended = nullptr;
        ASSERT_TRUE(test::wait_until([&] {
            ended = first.wait_exit(0ms) ? &first : second.wait_exit(0ms) ? &second : nullptr;
            return ended != nullptr;
        }, 60s)) << "one launch hands over and ends";
        ProgramRun& instance = ended == &first ? second : first;
        const pid_t kept = ended == &first ? pids[1] : pids[0];
        const pid_t gone = ended == &first ? pids[0] : pids[1];
        std::vector<std::string> icons;
        EXPECT_TRUE(test::wait_until([&] { return icons_of(icons = watcher_->registered_paths(), kept) >= 1; }, 30s))
            << "no icon registered\n" << read_file(output(a)) << read_file(output(b));
        EXPECT_EQ(icons_of(icons, kept), 1);
        EXPECT_EQ(icons_of(icons, gone), 0);
        EXPECT_FALSE(instance.wait_exit(0ms));
        instance.stop();
        for (const std::string& out : {a, b})
            EXPECT_EQ(read_file(output(out)).find("G_IS_DBUS_CONNECTION"), std::string::npos) << read_file(output(out));
    }
}

TEST_F(DesktopProgramTest, FirstRunOpensTheWindowAtOnce) {
    test::write_file(data() / "config.json", test::kNeverStarted);
    ProgramRun first({}, output("first"));
    ASSERT_TRUE(wait_ready(first)) << read_file(output("first"));
    EXPECT_TRUE(test::wait_until([&] { return main_windows() == 1; }, 30s)) << read_file(output("first"));
}

TEST_F(DesktopProgramTest, QuitInTheTrayMenuEndsTheProgram) {
    ASSERT_NO_FATAL_FAILURE(start_first());
    ASSERT_NO_FATAL_FAILURE(click_tray_item(first_->pid(), "Quitter")) << read_file(output("first"));
    EXPECT_EQ(first_->wait_exit(30s), 0) << read_file(output("first"));
}

// The clips the program saved anywhere under the test's home.
std::vector<fs::path> saved_clips(const fs::path& home) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().extension() == ".mp4" && it->file_size(ec) > 0) out.push_back(it->path());
    }
    return out;
}

TEST_F(DesktopProgramTest, ClipHotKeySavesAClipOfTheRunningGame) {
    TARVO_REQUIRE_PEER(test::tool_available("xdotool"), "xdotool");
    test::ChildProcess game(TARVO_SKARNEL_TEST_CLIENT, {"skarnel-test", "--ewmh", "1280x720,title=Skarnel"});
    ASSERT_TRUE(game.started());
    ASSERT_EQ(game.read_line().rfind("ready", 0), 0u);
    ASSERT_NO_FATAL_FAILURE(start_first(R"({"initialized": true, "game_process": "skarnel-test", "mic": false})"));

    // The ring fills once the engine found the game; until then a press saves nothing.
    bool saved = test::wait_until(
        [&] {
            (void)test::run_tool("xdotool key F9");
            std::this_thread::sleep_for(2s);
            return !saved_clips(home()).empty();
        },
        120s);
    EXPECT_TRUE(saved) << read_file(output("first")) << log();
    EXPECT_FALSE(first_->wait_exit(0ms));
}

// Files a save leaves while it runs (its part file, the index rewrite's
// temporary, the empty file holding its name) anywhere under the home.
std::vector<fs::path> save_debris(const fs::path& home) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto ext = it->path().extension();
        std::error_code size_ec;
        if (ext == ".part" || ext == ".tmp" || (ext == ".mp4" && it->is_regular_file(size_ec) && it->file_size(size_ec) == 0)) {
            out.push_back(it->path());
        }
    }
    return out;
}

// The signals that ask the program to end, each with its name in the log.
struct EndSignal {
    int number;
    const char* name;
};
constexpr EndSignal kEndSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// What of the running program would leave one of the signals to its default
// action (the process killed at once): a signal that the process does not
// catch (SigCgt of /proc/PID/status) and that one of its threads leaves open
// (SigBlk of its task's status). Empty when each is caught or blocked
// everywhere.
std::string signals_left_to_kill(pid_t pid) {
    const auto mask = [](const std::string& status, const std::string& field) -> uint64_t {
        const size_t at = status.find("\n" + field + ":\t");
        return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + field.size() + 3, nullptr, 16);
    };
    const fs::path proc = "/proc/" + std::to_string(pid);
    const uint64_t caught = mask(read_file(proc / "status"), "SigCgt");
    std::string found;
    for (const EndSignal& signal : kEndSignals) {
        const uint64_t bit = uint64_t{1} << (signal.number - 1);
        if (caught & bit) continue;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
            const std::string status = read_file(task.path() / "status");
            // An empty status: the thread ended meanwhile.
            if (!status.empty() && !(mask(status, "SigBlk") & bit)) {
                const size_t name = status.find("Name:\t");
                found += std::string(signal.name) + " neither caught nor blocked in thread " +
                         task.path().filename().string() + " (" +
                         (name == std::string::npos ? "" : status.substr(name + 6, status.find('\n', name) - name - 6)) +
                         ")\n";
            }
        }
    }
    return found;
}

// The program recording a game, for the tests of its end: each clip it
// leaves must be whole (ffprobe), in library.json and logged as written.
class ProgramEndTest : public DesktopProgramTest {
protected:
    static constexpr const char* kRecordsTheGame =
        R"({"initialized": true, "game_process": "skarnel-test", "mic": false, "clip_seconds": 60})";

    void start_game() {
        game_ = std::make_unique<test::ChildProcess>(TARVO_SKARNEL_TEST_CLIENT,
                                                     std::vector<std::string>{"skarnel-test", "--ewmh", "1280x720,title=Skarnel"});
        ASSERT_TRUE(game_->started());
        ASSERT_EQ(game_->read_line().rfind("ready", 0), 0u);
    }

    // The game, and `program` recording it until a first clip is written.
    void record_the_game(const fs::path& program = TARVO_STUDIO_PROGRAM) {
        ASSERT_NO_FATAL_FAILURE(start_game());
        test::write_file(data() / "config.json", kRecordsTheGame);
        first_ = std::make_unique<ProgramRun>(std::vector<std::string>{}, output("first"), program);
        ASSERT_TRUE(wait_ready(*first_)) << read_file(output("first"));
        ASSERT_NO_FATAL_FAILURE(first_clip());
    }

    // F9 until a first clip is written (the ring fills once the engine found the game).
    void first_clip() {
        ASSERT_TRUE(test::wait_until(
            [&] {
                (void)test::run_tool("xdotool key F9");
                std::this_thread::sleep_for(2s);
                return !saved_clips(home()).empty();
            },
            120s))
            << log();
    }

    // F9 again, until a save's files show.
    void save_under_way() {
        bool caught = false;
        for (int tries = 0; tries < 10 && !caught; ++tries) {
            (void)test::run_tool("xdotool key F9");
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (!caught && std::chrono::steady_clock::now() < until) {
                caught = !save_debris(home()).empty();
                if (!caught) std::this_thread::sleep_for(1ms);
            }
        }
        ASSERT_TRUE(caught) << "no save was seen under way" << log();
    }

    // The paths library.json holds.
    std::vector<std::string> library_paths() const {
        std::vector<std::string> out;
        const auto entries = parse_library(read_file(data() / "library.json"));
        if (entries) {
            for (const Entry& e : *entries) out.push_back(e.path);
        }
        return out;
    }

    // No save's debris; at least `at_least` clips, each whole, in library.json and logged.
    void expect_whole_and_recorded(size_t at_least = 2) {
        EXPECT_EQ(save_debris(home()), std::vector<fs::path>{}) << log();
        const auto recorded = library_paths();
        const auto clips = saved_clips(home());
        EXPECT_GE(clips.size(), at_least);
        for (const auto& clip : clips) {
            const auto r = test::run_tool("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                          test::shell_quote(clip.string()) + " 2>&1");
            EXPECT_EQ(r.exit_code, 0) << clip << r.out;
            EXPECT_GT(std::atof(r.out.c_str()), 0.5) << clip << r.out;
            EXPECT_NE(std::find(recorded.begin(), recorded.end(), clip.string()), recorded.end())
                << clip << " is missing from library.json\n" << log();
            EXPECT_NE(log().find(" ms : " + clip.string() + "\n"), std::string::npos) << clip << " not logged\n" << log();
        }
    }

    // Sends `signal` to the program, after checking that nothing would leave
    // it to the signal's default action: it must end through its own end.
    void end_with(const EndSignal& signal) {
        EXPECT_EQ(signals_left_to_kill(first_->pid()), "");
        ASSERT_EQ(::kill(first_->pid(), signal.number), 0);
        EXPECT_EQ(first_->wait_exit(30s), 0) << read_file(output("first")) << log();
        EXPECT_NE(log().find("Arrêt demandé (signal " + std::string(signal.name) + ")"), std::string::npos) << log();
    }

    std::unique_ptr<test::ChildProcess> game_;
};

// The program users run (scripts/run's build) and this build's sanitized
// one: threads, timing and link order differ, and a fault of the end may
// show in one of them only.
struct BuiltProgram {
    const char* name;
    const char* path;
};
constexpr BuiltProgram kBuiltPrograms[] = {{"Release", TARVO_STUDIO_RELEASE_PROGRAM}, {"Sanitized", TARVO_STUDIO_PROGRAM}};

// Test names and messages tell the build by its name.
void PrintTo(const BuiltProgram& program, std::ostream* out) { *out << program.name; }

class ProgramEndByProgramTest : public ProgramEndTest, public ::testing::WithParamInterface<BuiltProgram> {};

// A logout's SIGTERM while a clip is being written: the program ends by
// itself, and what it leaves is whole clips only, each in the library.
TEST_P(ProgramEndByProgramTest, SigtermDuringAClipSaveEndsTheProgramWithWholeClipsOnly) {
    TARVO_REQUIRE_PEER(test::tool_available("xdotool") && test::tool_available("ffprobe"), "xdotool/ffprobe");
    ASSERT_NO_FATAL_FAILURE(record_the_game(GetParam().path));
    ASSERT_NO_FATAL_FAILURE(save_under_way());
    ASSERT_NO_FATAL_FAILURE(end_with(kEndSignals[0]));
    EXPECT_NO_FATAL_FAILURE(expect_whole_and_recorded());
}

INSTANTIATE_TEST_SUITE_P(Builds, ProgramEndByProgramTest, ::testing::ValuesIn(kBuiltPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

// What may end the program while it saves: a logout's or a shutdown's
// SIGTERM, or its X server going away.
enum class Ending { Sigterm, DisplayLoss };

void PrintTo(Ending ending, std::ostream* out) { *out << (ending == Ending::Sigterm ? "SIGTERM" : "DisplayLoss"); }

// A machine far too busy for the program: while it lives, the program is
// stopped most of the time and runs a short slice now and then, so that a
// save that takes tens of milliseconds on this machine lasts the second or
// so that a long clip takes on a user's, and what the test sends meanwhile
// comes while the save is under way.
class Throttle {
public:
    explicit Throttle(pid_t pid)
        : thread_([this, pid] {
              while (!done_) {
                  ::kill(pid, SIGSTOP);
                  std::this_thread::sleep_for(20ms);
                  if (done_) break;
                  ::kill(pid, SIGCONT);
                  std::this_thread::sleep_for(2ms);
              }
              ::kill(pid, hold_ ? SIGSTOP : SIGCONT);
          }) {}
    ~Throttle() { finish(); }
    // Ends the slices with the program stopped (SIGCONT lets it go on).
    void hold() {
        hold_ = true;
        finish();
    }

private:
    void finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<bool> done_{false};
    std::atomic<bool> hold_{false};
    std::thread thread_;
};

class ProgramTwoEndsTest : public ProgramEndTest,
                           public ::testing::WithParamInterface<std::tuple<BuiltProgram, Ending>> {
protected:
    // Ends the program that way, and waits until its log tells that the end
    // under way saw it, by the line each one writes.
    void end_by(Ending ending, const std::string& seen) {
        const size_t lines = count(seen);
        if (ending == Ending::Sigterm) {
            ASSERT_EQ(::kill(first_->pid(), SIGTERM), 0);
        } else {
            x_.stop();
        }
        ASSERT_TRUE(test::wait_until([&] { return count(seen) > lines || first_->wait_exit(0ms); }, 30s)) << log();
    }
    size_t count(const std::string& line) const {
        const std::string text = log();
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }
};

// A shutdown, or a logout that signals the session's programs: the display
// goes and a SIGTERM comes within a second, in either order, while a clip is
// being written. The second joins the end that the first began: the clip is
// finished and recorded, and the program ends once, with the first end's
// status.
TEST_P(ProgramTwoEndsTest, TheDisplayGoingAndASignalDuringASaveKeepTheClip) {
    TARVO_REQUIRE_PEER(test::tool_available("xdotool") && test::tool_available("ffprobe"), "xdotool/ffprobe");
    const auto& [program, first] = GetParam();
    ASSERT_NO_FATAL_FAILURE(record_the_game(program.path));
    const size_t clips_before = saved_clips(home()).size();
    {
        Throttle busy(first_->pid());
        ASSERT_NO_FATAL_FAILURE(save_under_way());
        const std::string signalled = "Arrêt demandé (signal SIGTERM)";
        const std::string display_lost = "Affichage perdu : connexion au serveur X ";
        if (first == Ending::Sigterm) {
            ASSERT_NO_FATAL_FAILURE(end_by(Ending::Sigterm, signalled));
            ASSERT_FALSE(save_debris(home()).empty()) << "the save ended before the display went" << log();
            ASSERT_NO_FATAL_FAILURE(end_by(Ending::DisplayLoss, display_lost));
        } else {
            ASSERT_NO_FATAL_FAILURE(end_by(Ending::DisplayLoss, display_lost));
            ASSERT_FALSE(save_debris(home()).empty()) << "the save ended before the signal came" << log();
            ASSERT_NO_FATAL_FAILURE(end_by(Ending::Sigterm, "Arrêt déjà en cours (signal SIGTERM)"));
        }
        ASSERT_FALSE(save_debris(home()).empty()) << "the save ended before both ends came" << log();
    }
    const auto status = first_->wait_exit(30s);
    ASSERT_TRUE(status) << "still running after both ends\n" << log();
    EXPECT_EQ(*status, first == Ending::Sigterm ? 0 : 1) << "the first end's status\n" << log();
    EXPECT_NO_FATAL_FAILURE(expect_whole_and_recorded(clips_before + 1));
    EXPECT_EQ(count("Clip raté"), 0u) << log();
    EXPECT_EQ(count("Arrêt immédiat demandé"), 0u) << log();
}

INSTANTIATE_TEST_SUITE_P(Builds, ProgramTwoEndsTest,
                         ::testing::Combine(::testing::ValuesIn(kBuiltPrograms),
                                            ::testing::Values(Ending::Sigterm, Ending::DisplayLoss)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Ending::Sigterm ? "_SignalFirst" : "_DisplayFirst");
                         });

// Ctrl+C twice: the user insists, and the save under way is given up and
// taken back at once; the program ends with status 0 and leaves whole clips
// only.
TEST_P(ProgramEndByProgramTest, ASecondSignalGivesTheSaveUnderWayUp) {
    TARVO_REQUIRE_PEER(test::tool_available("xdotool") && test::tool_available("ffprobe"), "xdotool/ffprobe");
    ASSERT_NO_FATAL_FAILURE(record_the_game(GetParam().path));
    const size_t clips_before = saved_clips(home()).size();
    {
        Throttle busy(first_->pid());
        ASSERT_NO_FATAL_FAILURE(save_under_way());
        for (const char* line : {"Arrêt demandé (signal SIGINT)", "Arrêt immédiat demandé (signal SIGINT)"}) {
            ASSERT_FALSE(save_debris(home()).empty()) << "the save ended before the signals came" << log();
            ASSERT_EQ(::kill(first_->pid(), SIGINT), 0);
            ASSERT_TRUE(test::wait_until([&] { return log().find(line) != std::string::npos; }, 30s)) << log();
        }
    }
    EXPECT_EQ(first_->wait_exit(30s), 0) << log();
    EXPECT_NE(log().find("Clip raté"), std::string::npos) << "the save was not given up\n" << log();
    EXPECT_EQ(saved_clips(home()).size(), clips_before);
    EXPECT_NO_FATAL_FAILURE(expect_whole_and_recorded(clips_before));
}

// Whether a launch of the program waits for the instance lock: its main
// thread sleeps between two tries (the kernel tells the call it waits in).
bool waits_for_the_lock(pid_t pid) {
    const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    const long number = std::strtol(call.c_str(), nullptr, 10);
    return !call.empty() && std::isdigit(static_cast<unsigned char>(call[0])) &&
           (number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

// A user quits, or logs out, and launches the program again at once: the
// launches that come while the program ends each wait for that end to be
// over, and then one program runs, with its window shown for the other.
TEST_P(ProgramEndByProgramTest, TwoLaunchesDuringTheEndGiveOneProgramOnceItIsOver) {
    TARVO_REQUIRE_PEER(test::tool_available("xdotool") && test::tool_available("ffprobe"), "xdotool/ffprobe");
    ASSERT_NO_FATAL_FAILURE(record_the_game(GetParam().path));
    {
        // The end waits for a save: held to short slices, the program is
        // still ending when the log says why, and it is then held still.
        Throttle busy(first_->pid());
        ASSERT_NO_FATAL_FAILURE(save_under_way());
        ASSERT_EQ(::kill(first_->pid(), SIGTERM), 0);
        ASSERT_TRUE(test::wait_until(
            [&] { return log().find("Arrêt demandé (signal SIGTERM)") != std::string::npos || first_->wait_exit(0ms); },
            30s));
        busy.hold();
    }
    ASSERT_FALSE(first_->wait_exit(0ms)) << "the end was over before the launches" << log();
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{first_->pid()};

    ProgramRun a({}, output("a"), GetParam().path);
    ProgramRun b({}, output("b"), GetParam().path);
    for (ProgramRun* launch : {&a, &b}) {
        ASSERT_TRUE(test::wait_until([&] { return waits_for_the_lock(launch->pid()) || launch->wait_exit(0ms); }, 30s))
            << "a launch never waited for the end to be over";
        ASSERT_FALSE(launch->wait_exit(0ms)) << "a launch during the end ended at once: the program was not started\n"
                                            << read_file(output("a")) << read_file(output("b"));
    }
    EXPECT_EQ(starts_logged(), 1);

    ::kill(first_->pid(), SIGCONT);
    EXPECT_EQ(first_->wait_exit(60s), 0) << log();
    ProgramRun* handed_over = nullptr;
    ASSERT_TRUE(test::wait_until([&] {
        handed_over = a.wait_exit(0ms) ? &a : b.wait_exit(0ms) ? &b : nullptr;
        return handed_over != nullptr;
    }, 60s)) << "both launches run\n" << log();
    EXPECT_EQ(handed_over->wait_exit(0ms), 0);
    ProgramRun& instance = handed_over == &a ? b : a;
    EXPECT_TRUE(test::wait_until([&] { return main_windows() == 1; }, 60s))
        << "the window of the program that runs did not show for the launch that handed over\n" << log();
    EXPECT_FALSE(instance.wait_exit(0ms)) << log();
    EXPECT_EQ(starts_logged(), 2) << log();
}

// A signal at any moment after the start (a logout right after the login, a
// terminal closed while a game records): the program ends through its own
// end, whichever of its threads, or of its libraries' threads, the kernel
// hands the signal to. The moments count from the start the log tells of.
struct SignalAt {
    EndSignal signal;
    std::chrono::seconds after_start;
};
constexpr SignalAt kSignalMoments[] = {{kEndSignals[0], 1s}, {kEndSignals[1], 3s}, {kEndSignals[2], 8s}};

void PrintTo(const SignalAt& moment, std::ostream* out) {
    *out << moment.signal.name << " " << moment.after_start.count() << " s after the start";
}

class ProgramSignalTest : public ProgramEndTest,
                          public ::testing::WithParamInterface<std::tuple<BuiltProgram, SignalAt>> {};

TEST_P(ProgramSignalTest, ASignalSoonAfterTheStartEndsTheProgramThroughItsEnd) {
    TARVO_REQUIRE_PEER(test::tool_available("ffprobe"), "ffprobe");
    const auto& [program, moment] = GetParam();
    // The game runs from the start: the engine finds it and records while the signal comes.
    ASSERT_NO_FATAL_FAILURE(start_game());
    test::write_file(data() / "config.json", kRecordsTheGame);
    first_ = std::make_unique<ProgramRun>(std::vector<std::string>{}, output("first"), program.path);
    std::chrono::steady_clock::time_point started;
    ASSERT_TRUE(test::wait_until(
        [&] {
            started = std::chrono::steady_clock::now();
            return log().find("Démarrage v1.7.1") != std::string::npos || first_->wait_exit(0ms);
        },
        60s));
    ASSERT_FALSE(first_->wait_exit(0ms)) << read_file(output("first"));
    std::this_thread::sleep_until(started + moment.after_start);
    ASSERT_NO_FATAL_FAILURE(end_with(moment.signal));
    EXPECT_NO_FATAL_FAILURE(expect_whole_and_recorded(0));
    // Once the end has begun no recording starts, and the end waits for
    // nothing that does not record.
    const std::string text = log();
    const std::string after = text.substr(text.find("Arrêt demandé"));
    for (const char* line : {"] Enregistre ", "] Filme l'écran", "] Encodeur : ",
                             "l'enregistrement ne s'est pas terminé à temps"}) {
        EXPECT_EQ(after.find(line), std::string::npos) << line << "\n" << text;
    }
    // A capture's start ("Capture 1280x720 → …"), not its later switches ("Capture : …").
    for (size_t at = after.find("] Capture "); at != std::string::npos; at = after.find("] Capture ", at + 1)) {
        EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(after[at + 10]))) << "a capture began after the end\n" << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, ProgramSignalTest,
                         ::testing::Combine(::testing::ValuesIn(kBuiltPrograms), ::testing::ValuesIn(kSignalMoments)),
                         [](const auto& info) {
                             const SignalAt& moment = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) + "_" + moment.signal.name + "At" +
                                    std::to_string(moment.after_start.count()) + "s";
                         });

// SIGTERM while the UI thread is held (the test build's hook holds it as a
// stuck keyring call would): the signal is taken on a thread of its own,
// and the program ends within the save's time with its clip recorded.
TEST_F(ProgramEndTest, SigtermWithTheUiThreadHeldEndsWithinTheSavesTime) {
    TARVO_REQUIRE_PEER(test::tool_available("xdotool") && test::tool_available("ffprobe"), "xdotool/ffprobe");
    ASSERT_NO_FATAL_FAILURE(record_the_game(TARVO_STUDIO_TEST_HOOKS_PROGRAM));
    ASSERT_NO_FATAL_FAILURE(save_under_way());

    // A later launch's Show request holds the UI thread until the file goes.
    const fs::path hold = tmp_.path() / "hold-ui";
    test::write_file(hold, "");
    struct Release {
        fs::path file;
        ~Release() { fs::remove(file); }
    } release{hold};
    env_.set("DESKTOP_STARTUP_ID", "tarvo-test-hold-ui:" + hold.string());
    {
        // The launch waits for the window to take its request, which the
        // held UI thread never does; it has done its part once the UI thread
        // is held, and goes (else it would start the program again once
        // this one has ended).
        ProgramRun second({}, output("second"));
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(hold.string() + ".held") || second.wait_exit(0ms); }, 30s))
            << log();
        EXPECT_FALSE(second.wait_exit(0ms)) << "answered by a held UI thread\n" << read_file(output("second"));
        ::kill(second.pid(), SIGKILL);
    }
    env_.set("DESKTOP_STARTUP_ID", std::nullopt);
    ASSERT_TRUE(fs::exists(hold.string() + ".held")) << log();

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(first_->pid(), SIGTERM), 0);
    // The save's 4 s and the end's own steps, with room for a loaded machine.
    EXPECT_EQ(first_->wait_exit(20s), 0) << "still running with its UI thread held\n" << log();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 12s);
    EXPECT_TRUE(fs::exists(hold)) << "the UI thread was held until the end";
    EXPECT_NO_FATAL_FAILURE(expect_whole_and_recorded());
}

// The X server goes away while a clip is being written: the clip is
// finished and recorded, and the program ends with a failure status.
TEST_F(ProgramEndTest, XServerKilledDuringASaveEndsTheProgramWithTheClipRecorded) {
    TARVO_REQUIRE_PEER(test::tool_available("xdotool") && test::tool_available("ffprobe"), "xdotool/ffprobe");
    ASSERT_NO_FATAL_FAILURE(record_the_game());
    ASSERT_NO_FATAL_FAILURE(save_under_way());
    x_.stop();
    const auto status = first_->wait_exit(30s);
    ASSERT_TRUE(status) << "still running without its X server\n" << log();
    EXPECT_EQ(*status, 1) << read_file(output("first"));
    EXPECT_THAT(log(), ::testing::HasSubstr("Affichage perdu : connexion au serveur X "));
    EXPECT_NO_FATAL_FAILURE(expect_whole_and_recorded());
}

// An update that becomes ready while a game runs waits for the game, and
// then for the clip being written when the game ends: the clip is written
// and recorded before the new version takes over. What the update waits
// for is logged once per reason, and it looks again within seconds.
TEST_F(ProgramEndTest, AnUpdateTakesOverOnlyAfterTheClipBeingWrittenIsRecorded) {
    TARVO_REQUIRE_PEER(test::tool_available("xdotool") && test::tool_available("ffprobe") &&
                           test::tool_available("tar") && test::tool_available("sha256sum"),
                       "xdotool, ffprobe, tar, sha256sum");
    test::FakeSite site;
    ASSERT_TRUE(site.running());
    // The package is sent once the game records, so that the update is ready while it runs.
    test::UpdateOffer offer;
    ASSERT_NO_FATAL_FAILURE(test::offer_update(site, env_, tmp_.path(), offer));

    ASSERT_NO_FATAL_FAILURE(record_the_game(offer.program()));
    *offer.send = true;
    ASSERT_TRUE(test::wait_until([&] { return log().find("Mise à jour 1.9.0 prête : attend la fin du jeu") != std::string::npos; },
                                 90s))
        << log();

    // A clip asked for as the game ends.
    ASSERT_NO_FATAL_FAILURE(save_under_way());
    const auto game_gone = std::chrono::steady_clock::now();
    game_->stop();
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(offer.started); }, 60s)) << log();
    EXPECT_LT(std::chrono::steady_clock::now() - game_gone, 30s) << "the update looked again only after a minute";
    EXPECT_EQ(read_file(offer.started), "--restart\n");
    const auto status = first_->wait_exit(30s);
    ASSERT_TRUE(status) << "the old version still runs after the hand-over";
    EXPECT_EQ(*status, 0) << read_file(output("first"));

    EXPECT_NO_FATAL_FAILURE(expect_whole_and_recorded());
    // Every clip was written before the hand-over.
    const std::string text = log();
    const size_t handed_over = text.find("Mise à jour vers 1.9.0 : redémarrage");
    ASSERT_NE(handed_over, std::string::npos) << text;
    for (const auto& clip : saved_clips(home())) {
        EXPECT_LT(text.find(" ms : " + clip.string() + "\n"), handed_over) << clip << "\n" << text;
    }
    EXPECT_EQ(text.find("Mise à jour 1.9.0 prête : attend la fin du jeu"),
              text.rfind("Mise à jour 1.9.0 prête : attend la fin du jeu"))
        << "told once while the game ran\n" << text;
}

}  // namespace
}  // namespace tarvo
