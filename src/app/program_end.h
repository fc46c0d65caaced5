// The end of the program, whatever asks for it: "Quitter", a termination
// signal, the loss of the display, an update's hand-over, a fatal start-up
// error. The gate's door is closed, the work under way gets a bounded time
// to finish and be recorded, the live is stopped, what is left is asked to
// give up and take its files back, the recording ends, and only then does
// the process exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "bus/work_gate.h"

namespace tarvo {

struct EndTimes {
    // Saves, trims and saves asked of OBS end by themselves.
    std::chrono::milliseconds finish{4000};
    // Then the live's clean stop (the engine stops it once its save is written).
    std::chrono::milliseconds live{3000};
    // What is still under way, asked to give up, takes its files back.
    std::chrono::milliseconds abandon{2000};
    // Then the recording ends through its own end steps.
    std::chrono::milliseconds recording{3000};
    constexpr std::chrono::milliseconds total() const { return finish + live + abandon + recording; }
};

// Beyond the end's own times, before a safety net ends the process anyway.
inline constexpr std::chrono::seconds kEndSafetyMargin{3};
// The exit's own wait for settings still being saved.
inline constexpr std::chrono::seconds kExitSaveWait{2};
// The longest the program's end lasts, from its beginning to the process's exit.
inline constexpr std::chrono::milliseconds kLongestEnd = EndTimes{}.total() + kEndSafetyMargin + kExitSaveWait;

// Closes the gate with `why`, has a live under way stopped (`stop_live`) and
// waits as EndTimes says; work asked to stop (a hurried end) cuts the first
// two waits short. True when no work is left.
bool close_and_wait(WorkGate& gate, const EndTimes& times, const std::function<void()>& stop_live,
                    const std::string& why = kProgramEnding);

// What asks for the end: a termination signal (a logout, Ctrl+C, a closed
// terminal) or anything else (Quitter, the display's loss, an update's
// hand-over).
enum class EndCause { Signal, Other };

// What a request does while the program runs or ends: it begins the end;
// it hurries the end under way (the user insisting: a signal after an end
// that a signal began); or it joins that end, which keeps its times.
enum class EndRequest { Begins, Hurries, Joins };

class ProgramEnd {
public:
    // `exit` ends the process with the status; `stop_live` asks the engine to
    // end its live; `end_recording`, once the work is over, has the engine
    // end its recording, waiting for it no longer than it is given.
    ProgramEnd(WorkGate& gate, EndTimes times, std::function<void()> stop_live, std::function<void(int status)> exit,
               std::function<void(std::chrono::milliseconds)> end_recording = {});

    // Ends the program on the calling thread: close_and_wait, then exit. A
    // call while an end runs joins that one and waits for its exit: it
    // never exits itself, and returns only once that exit has returned
    // (which the process's own exit never does).
    void run(int status);
    // Ends it from a thread that must not wait (the signal thread, the one
    // that lost the display): the end runs on a thread of its own, and a
    // safety net exits anyway once the end's whole time and a margin have
    // passed. While an end runs, the request joins it, or hurries it when
    // both are the signal's. `before` is told what this call does once the
    // gate is closed and before anything else of the end runs, so that it
    // can say why while the process surely still runs. True when this call
    // began the end.
    bool request(int status, EndCause cause, const std::function<void(EndRequest)>& before = nullptr);

private:
    EndRequest begin(EndCause cause);
    void finish(int status);
    // Calls the exit; only a test's exit returns.
    void end_process(int status);
    void wait_exited();

    WorkGate& gate_;
    EndTimes times_;
    std::function<void()> stop_live_;
    std::function<void(int)> exit_;
    std::function<void(std::chrono::milliseconds)> end_recording_;
    std::mutex mutex_;
    std::condition_variable exited_cv_;
    bool begun_ = false;
    EndCause cause_ = EndCause::Other;  // of the end under way
    bool finished_ = false;
    bool exited_ = false;
};

}  // namespace tarvo
