#include "app/program_end.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/host_peers.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A writer on a thread of its own: it holds its pass for `takes`, or until
// it is asked to stop when `gives_up`; one that does neither is stuck until
// the test lets it go (at the latest when it is destroyed).
class Writer {
public:
    Writer(WorkGate& gate, WorkKind kind, std::chrono::milliseconds takes, bool gives_up)
        : pass_(gate.enter(kind)), thread_([this, &gate, takes, gives_up] {
              const auto until = Clock::now() + takes;
              while (Clock::now() < until && !(gives_up && gate.stopping()) && !let_go_) std::this_thread::sleep_for(5ms);
              gave_up_ = Clock::now() < until && gives_up && gate.stopping();
              left_at_ = Clock::now();
              pass_.leave();
          }) {}
    ~Writer() {
        let_go_ = true;
        thread_.join();
    }
    Clock::time_point left_at() const { return left_at_; }
    // It left before its time because the work was asked to stop.
    bool gave_up() const { return gave_up_; }

private:
    WorkPass pass_;
    Clock::time_point left_at_;
    bool gave_up_ = false;
    std::atomic<bool> let_go_{false};
    std::thread thread_;
};

}  // namespace

void PrintTo(EndRequest what, std::ostream* out) {
    *out << (what == EndRequest::Begins ? "Begins" : what == EndRequest::Hurries ? "Hurries" : "Joins");
}

namespace {

constexpr EndTimes kShort{.finish = 600ms, .live = 600ms, .abandon = 600ms};

TEST(CloseAndWait, WorkUnderWayGetsItsBoundedTimeAndIsThenAskedToGiveUp) {
    struct Case {
        const char* label;
        std::chrono::milliseconds takes;
        bool gives_up;
        bool clean;          // nothing left at the end
        bool asked_to_stop;  // the writers were asked to give up
    };
    const Case cases[] = {
        {"a save that ends within its time is waited for", 150ms, false, true, false},
        {"a save too long for its time gives up when asked", 60s, true, true, true},
        {"a stuck save is left after the abandon time", 60s, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WorkGate gate;
        std::optional<Writer> writer;
        writer.emplace(gate, WorkKind::ClipSave, c.takes, c.gives_up);
        const auto start = Clock::now();
        EXPECT_EQ(close_and_wait(gate, kShort, nullptr), c.clean);
        const auto took = Clock::now() - start;
        EXPECT_EQ(gate.stopping(), c.asked_to_stop);
        EXPECT_FALSE(gate.enter(WorkKind::ClipSave)) << "no new work once closed";
        EXPECT_EQ(gate.closed_because(), kProgramEnding);
        // Never beyond the save's time and the abandon time (and a loaded machine's slack).
        EXPECT_LT(took, kShort.finish + kShort.abandon + 2s);
        if (c.asked_to_stop) {
            EXPECT_GE(took, kShort.finish);
        } else {
            EXPECT_LT(took, kShort.finish);
        }
        writer.reset();
    }
}

// The live is asked to stop at once; it then gets its own time once the
// saves are over. Without a live, nothing asks the engine to stop one.
TEST(CloseAndWait, ALiveUnderWayIsStoppedAndWaitedFor) {
    WorkGate gate;
    std::optional<WorkPass> live = gate.enter(WorkKind::Live);
    Writer save(gate, WorkKind::ClipSave, 200ms, false);
    int stops = 0;
    std::thread engine;
    const bool clean = close_and_wait(gate, kShort, [&] {
        ++stops;
        // The engine ends the live once its save is written.
        engine = std::thread([&] {
            gate.wait_until(Clock::now() + 10s, [](const WorkCounts& c) { return c.of(WorkKind::ClipSave) == 0; });
            live.reset();
        });
    });
    engine.join();
    EXPECT_TRUE(clean);
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(gate.stopping()) << "everything ended by itself";

    WorkGate quiet;
    int quiet_stops = 0;
    EXPECT_TRUE(close_and_wait(quiet, kShort, [&] { ++quiet_stops; }));
    EXPECT_EQ(quiet_stops, 0);
}

// A second signal (a second Ctrl+C) while the end that a first one began
// waits for a long save has it give up at once; the end still exits once,
// with its status.
TEST(ProgramEnd, ASecondSignalHurriesTheEndThatASignalBegan) {
    static WorkGate* gate = new WorkGate;
    static std::promise<int>* exited = new std::promise<int>;
    static std::atomic<int>* exits = new std::atomic<int>{0};
    static ProgramEnd* end = new ProgramEnd(*gate, EndTimes{.finish = 60s, .live = 60s, .abandon = 5s}, nullptr,
                                            [](int status) {
                                                if (exits->fetch_add(1) == 0) exited->set_value(status);
                                            });
    Writer save(*gate, WorkKind::ClipSave, 120s, true);
    const auto start = Clock::now();
    ASSERT_TRUE(end->request(3, EndCause::Signal));
    // The first end has closed the gate once nothing new may enter.
    ASSERT_TRUE(test::wait_until([&] { return gate->closed_because().has_value(); }, 10s));
    EXPECT_FALSE(end->request(0, EndCause::Signal)) << "an end already runs: this one hurries it";
    auto status = exited->get_future();
    ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(status.get(), 3);
    EXPECT_LT(save.left_at() - start, 30s) << "the save gave up when hurried, not after its 60 s";
    EXPECT_EQ(exits->load(), 1);
}

// A shutdown takes the display away and signals the session's programs
// within a second, in either order; Quitter or an update's hand-over may
// meet a signal too. Whatever comes second joins the end under way: the
// save it waits for is finished, not given up, and the process exits once
// with the first end's status. Only a signal after a signal's end hurries.
TEST(ProgramEnd, OnlyASignalAfterASignalsEndHurriesIt) {
    enum class Second { Signal, Other, Run };
    struct Case {
        const char* label;
        EndCause first;
        Second second;
        bool hurried;
    };
    const Case cases[] = {
        {"the display's loss after a signal", EndCause::Signal, Second::Other, false},
        {"a signal after the display's loss", EndCause::Other, Second::Signal, false},
        {"Quitter after a signal", EndCause::Signal, Second::Run, false},
        {"a second display loss", EndCause::Other, Second::Other, false},
        {"a second signal", EndCause::Signal, Second::Signal, true},
    };
    constexpr auto kSaveTakes = 700ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The end's threads outlive the case: what they use is never freed
        // (the writer is over once the end has exited).
        auto* gate = new WorkGate;
        auto* exited = new std::promise<int>;
        auto* exits = new std::atomic<int>{0};
        auto* end = new ProgramEnd(*gate, EndTimes{.finish = 60s, .live = 60s, .abandon = 5s}, nullptr,
                                   [exited, exits](int status) {
                                       if (exits->fetch_add(1) == 0) exited->set_value(status);
                                   });
        auto save = std::make_unique<Writer>(*gate, WorkKind::ClipSave, kSaveTakes, true);
        std::vector<EndRequest> told;
        ASSERT_TRUE(end->request(5, c.first, [&](EndRequest what) { told.push_back(what); }));
        ASSERT_TRUE(test::wait_until([&] { return gate->closed_because().has_value(); }, 10s));
        std::thread run;
        if (c.second == Second::Run) {
            run = std::thread([end] { end->run(9); });
        } else {
            EXPECT_FALSE(end->request(9, c.second == Second::Signal ? EndCause::Signal : EndCause::Other,
                                      [&](EndRequest what) { told.push_back(what); }));
        }
        auto status = exited->get_future();
        ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(status.get(), 5) << "the first end's status";
        if (run.joinable()) run.join();
        EXPECT_EQ(exits->load(), 1);
        EXPECT_EQ(gate->stopping(), c.hurried);
        EXPECT_EQ(save->gave_up(), c.hurried) << (c.hurried ? "the save goes on after the user insisted"
                                                            : "the save was given up though it had its time");
        const std::vector<EndRequest> expected =
            c.second == Second::Run
                ? std::vector<EndRequest>{EndRequest::Begins}
                : std::vector<EndRequest>{EndRequest::Begins, c.hurried ? EndRequest::Hurries : EndRequest::Joins};
        EXPECT_EQ(told, expected);
    }
}

// An end asked on the calling thread (the "Quitter" path) while another
// runs waits for that one instead of running twice.
TEST(ProgramEnd, RunOnTheCallingThreadExitsOnceAfterTheWork) {
    static WorkGate* gate = new WorkGate;
    static std::atomic<int>* exits = new std::atomic<int>{0};
    static ProgramEnd* end = new ProgramEnd(*gate, kShort, nullptr, [](int) { exits->fetch_add(1); });
    std::optional<Writer> save;
    save.emplace(*gate, WorkKind::Trim, 200ms, false);
    std::thread other([] { end->run(0); });
    end->run(0);
    other.join();
    EXPECT_EQ(exits->load(), 1);
    EXPECT_EQ(gate->counts().total(), 0);
    save.reset();
}

// An end asked on the calling thread while another end runs (an update's
// hand-over during a signal's end) waits for that end's exit, which writes
// the settings out before the process ends: it must not return meanwhile,
// since its caller would then end the process itself, with its own status.
TEST(ProgramEnd, ASecondRunWaitsWhileTheFirstEndExitsAndNeverExitsItself) {
    static WorkGate* gate = new WorkGate;
    static std::promise<void>* exiting = new std::promise<void>;
    static std::promise<void>* let_exit = new std::promise<void>;
    static std::mutex* statuses_mutex = new std::mutex;
    static std::vector<int>* statuses = new std::vector<int>;
    static ProgramEnd* end = new ProgramEnd(*gate, kShort, nullptr, [](int status) {
        {
            std::lock_guard lock(*statuses_mutex);
            statuses->push_back(status);
            if (statuses->size() > 1) return;
        }
        exiting->set_value();
        // The settings being written out, until the test lets the exit go on.
        (void)let_exit->get_future().wait_for(30s);
    });
    std::optional<Writer> save;
    save.emplace(*gate, WorkKind::ClipSave, 300ms, false);
    ASSERT_TRUE(end->request(3, EndCause::Signal));
    ASSERT_TRUE(test::wait_until([&] { return gate->closed_because().has_value(); }, 10s));

    std::atomic<bool> second_returned{false};
    std::thread second([&] {
        end->run(7);
        second_returned = true;
    });
    ASSERT_EQ(exiting->get_future().wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(test::wait_until([&] { return second_returned.load(); }, 500ms))
        << "the second end returned while the first one's exit was still writing the settings";
    let_exit->set_value();
    second.join();
    std::lock_guard lock(*statuses_mutex);
    EXPECT_EQ(*statuses, std::vector<int>{3}) << "one exit, with the first end's status";
    save.reset();
}

// A request says what it does to the end once no new work may enter (what
// the log shows after the reason never starts) and before anything else of
// the end runs: the end may exit the process at once (no work under way).
TEST(ProgramEnd, ARequestIsAnnouncedBeforeTheEndBegins) {
    static WorkGate* gate = new WorkGate;
    static std::atomic<int>* exits = new std::atomic<int>{0};
    static ProgramEnd* end = new ProgramEnd(*gate, kShort, nullptr, [](int) { exits->fetch_add(1); });
    struct Told {
        EndRequest what;
        bool gate_closed;
        int exits;
    };
    std::vector<Told> told;
    const auto tell = [&](EndRequest what) {
        told.push_back({what, gate->closed_because().has_value(), exits->load()});
    };
    ASSERT_TRUE(end->request(0, EndCause::Signal, tell));
    ASSERT_TRUE(test::wait_until([&] { return exits->load() == 1; }, 10s));
    EXPECT_FALSE(end->request(0, EndCause::Signal, tell));
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].what, EndRequest::Begins);
    EXPECT_TRUE(told[0].gate_closed) << "told while new work could still enter";
    EXPECT_EQ(told[0].exits, 0);
    EXPECT_EQ(told[1].what, EndRequest::Hurries) << "a second signal hurries the end under way";
}

// The recording ends with its own time once the work under way is over
// (or given up), and before the process exits.
TEST(ProgramEnd, TheRecordingEndsAfterTheWorkAndBeforeTheExit) {
    struct Case {
        const char* label;
        std::chrono::milliseconds takes;
        int work_left;  // at the recording's end
    };
    const Case cases[] = {
        {"a save that ends in its time", 150ms, 0},
        {"a stuck save", 60s, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WorkGate gate;
        std::vector<std::string> steps;
        std::optional<std::chrono::milliseconds> given;
        ProgramEnd end(
            gate, kShort, nullptr, [&](int status) { steps.push_back("exit " + std::to_string(status)); },
            [&](std::chrono::milliseconds within) {
                given = within;
                steps.push_back("recording, work left " + std::to_string(gate.counts().total()));
            });
        std::optional<Writer> save;
        save.emplace(gate, WorkKind::ClipSave, c.takes, false);
        end.run(4);
        EXPECT_EQ(steps, (std::vector<std::string>{"recording, work left " + std::to_string(c.work_left), "exit 4"}));
        EXPECT_EQ(given, kShort.recording);
        save.reset();
    }
}

}  // namespace
}  // namespace tarvo
