#include "bus/work_gate.h"

#include "bus/engine_event.h"

#include <chrono>
#include <optional>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto kIdle = [](const WorkCounts& c) { return c.total() == 0; };

TEST(WorkGate, EachPassIsCountedOnceUntilItLeaves) {
    WorkGate gate;
    WorkPass save = gate.enter(WorkKind::ClipSave);
    SharedWorkPass live = gate.enter_shared(WorkKind::Live);
    ASSERT_TRUE(save);
    ASSERT_TRUE(live);
    EXPECT_EQ(gate.counts().of(WorkKind::ClipSave), 1);
    EXPECT_EQ(gate.counts().of(WorkKind::Live), 1);
    EXPECT_EQ(gate.counts().total(), 2);

    // Moved from thread to thread, a pass stays one entry.
    WorkPass moved = std::move(save);
    EXPECT_FALSE(save);
    EXPECT_EQ(gate.counts().of(WorkKind::ClipSave), 1);
    moved.leave();
    moved.leave();
    EXPECT_EQ(gate.counts().of(WorkKind::ClipSave), 0);
    {
        WorkPass trim = gate.enter(WorkKind::Trim);
        // A pass assigned over another lets the other go.
        trim = gate.enter(WorkKind::ObsSave);
        EXPECT_EQ(gate.counts().of(WorkKind::Trim), 0);
        EXPECT_EQ(gate.counts().of(WorkKind::ObsSave), 1);
    }
    EXPECT_EQ(gate.counts().of(WorkKind::ObsSave), 0);
    live.reset();
    EXPECT_EQ(gate.counts(), WorkCounts{});
}

TEST(WorkGate, AClosedDoorRefusesNewWorkWithItsReasonAndKeepsWhatRuns) {
    WorkGate gate;
    WorkPass running = gate.enter(WorkKind::ClipSave);
    EXPECT_EQ(refused_work_text(kClipRefused, gate), "Clip non enregistré");

    ASSERT_TRUE(gate.close_if_open(kUpdateTakingOver));
    EXPECT_FALSE(gate.enter(WorkKind::ClipSave));
    EXPECT_EQ(gate.enter_shared(WorkKind::Live), nullptr);
    EXPECT_EQ(gate.counts().total(), 1) << "the work under way goes on";
    EXPECT_EQ(refused_work_text(kLiveRefused, gate), "Live non lancé : mise à jour de Tarvo Studio en cours");

    // The end of the program takes over a door an update closed; the update
    // can then no longer open it, nor close it for itself.
    gate.close(kProgramEnding);
    gate.reopen(kUpdateTakingOver);
    EXPECT_FALSE(gate.close_if_open(kUpdateTakingOver));
    EXPECT_EQ(gate.closed_because(), kProgramEnding);
    EXPECT_FALSE(gate.enter(WorkKind::Trim));

    WorkGate update;
    ASSERT_TRUE(update.close_if_open(kUpdateTakingOver));
    update.reopen(kUpdateTakingOver);
    EXPECT_EQ(update.closed_because(), std::nullopt);
    EXPECT_TRUE(update.enter(WorkKind::Trim));
}

TEST(WorkGate, WaitsEndWhenTheWorkLeavesAtTheDeadlineOrWhenAskedToStop) {
    WorkGate gate;
    EXPECT_TRUE(gate.wait_until(Clock::now(), kIdle)) << "nothing under way";

    // Work that leaves from another thread ends the wait then, not at its deadline.
    std::optional<WorkPass> save = gate.enter(WorkKind::ClipSave);
    std::thread leaver([&] {
        gate.wait_until(Clock::now() + 60s, [](const WorkCounts&) { return false; }, true);
        save.reset();
    });
    const auto start = Clock::now();
    EXPECT_FALSE(gate.wait_until(start + 100ms, kIdle)) << "still under way at the deadline";
    EXPECT_GE(Clock::now() - start, 100ms);

    // Asking to stop ends a wait that allows it, and the writer that checks it gives up.
    std::thread asker([&] { gate.ask_to_stop(); });
    EXPECT_FALSE(gate.wait_until(Clock::now() + 60s, [](const WorkCounts&) { return false; }, true));
    EXPECT_TRUE(gate.stopping());
    EXPECT_TRUE(gate.wait_until(Clock::now() + 60s, kIdle));
    EXPECT_LT(Clock::now() - start, 30s);
    asker.join();
    leaver.join();
}

// What must come before the program's end (a log line, an answer to a
// launch) runs only while the door is not closed for good, and a close
// waits for it; what stops as the end begins stops once, as the door closes
// for good, never for an update's while.
TEST(WorkGate, StepsComeBeforeTheEndAndStopsComeWithIt) {
    WorkGate gate;
    std::vector<std::string> seen;
    std::mutex seen_mutex;
    const auto note = [&](const std::string& what) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(what);
    };
    gate.on_end([&] { note("stopped"); });

    ASSERT_TRUE(gate.close_if_open(kUpdateTakingOver));
    EXPECT_TRUE(gate.before_end([&] { note("step while an update takes over"); }));
    gate.reopen(kUpdateTakingOver);

    // A close that comes while a step runs waits for it.
    std::atomic<bool> in_step{false}, release{false};
    std::thread stepper([&] {
        EXPECT_TRUE(gate.before_end([&] {
            in_step = true;
            while (!release) std::this_thread::sleep_for(1ms);
            note("step");
        }));
    });
    while (!in_step) std::this_thread::sleep_for(1ms);
    std::thread closer([&] {
        gate.close(kProgramEnding);
        note("closed");
    });
    std::this_thread::sleep_for(50ms);
    release = true;
    stepper.join();
    closer.join();

    EXPECT_FALSE(gate.before_end([&] { note("step after the end"); }));
    gate.close(kProgramEnding);
    gate.on_end([&] { note("stopped at once"); });
    EXPECT_EQ(seen, (std::vector<std::string>{"step while an update takes over", "step", "stopped", "closed",
                                              "stopped at once"}));
}

}  // namespace
}  // namespace tarvo
