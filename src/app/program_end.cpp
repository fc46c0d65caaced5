#include "app/program_end.h"

#include <thread>

#include "core/log.h"

namespace tarvo {

using Clock = std::chrono::steady_clock;

bool close_and_wait(WorkGate& gate, const EndTimes& times, const std::function<void()>& stop_live,
                    const std::string& why) {
    gate.close(why);
    const auto start = Clock::now();
    if (gate.counts().of(WorkKind::Live) > 0 && stop_live) stop_live();
    const auto idle = [](const WorkCounts& c) { return c.total() == 0; };
    const auto saves_over = [](const WorkCounts& c) { return c.total() == c.of(WorkKind::Live); };
    if (gate.wait_until(start + times.finish, saves_over, true) && !gate.stopping()) {
        gate.wait_until(Clock::now() + times.live, idle, true);
    }
    if (idle(gate.counts())) return true;
    gate.ask_to_stop();
    return gate.wait_until(Clock::now() + times.abandon, idle);
}

ProgramEnd::ProgramEnd(WorkGate& gate, EndTimes times, std::function<void()> stop_live,
                       std::function<void(int)> exit, std::function<void(std::chrono::milliseconds)> end_recording)
    : gate_(gate),
      times_(times),
      stop_live_(std::move(stop_live)),
      exit_(std::move(exit)),
      end_recording_(std::move(end_recording)) {}

EndRequest ProgramEnd::begin(EndCause cause) {
    {
        std::lock_guard lock(mutex_);
        if (begun_) {
            // Only the user insisting (Ctrl+C twice) cuts the end's times
            // short: the display going and a logout's signal come together,
            // in either order, and the end of the first must keep the save
            // it waits for.
            return cause == EndCause::Signal && cause_ == EndCause::Signal ? EndRequest::Hurries : EndRequest::Joins;
        }
        begun_ = true;
        cause_ = cause;
    }
    // The door closes as the end begins, before anyone is told of it:
    // nothing that the log shows after the reason (a recording, a save)
    // starts once the end has begun.
    gate_.close(kProgramEnding);
    return EndRequest::Begins;
}

void ProgramEnd::finish(int status) {
    if (!close_and_wait(gate_, times_, stop_live_)) {
        write_log("Arrêt : un travail en cours (clip, extrait ou live) reste inachevé");
    }
    if (end_recording_) end_recording_(times_.recording);
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    end_process(status);
}

void ProgramEnd::end_process(int status) {
    exit_(status);
    {
        std::lock_guard lock(mutex_);
        exited_ = true;
    }
    exited_cv_.notify_all();
}

void ProgramEnd::wait_exited() {
    std::unique_lock lock(mutex_);
    exited_cv_.wait(lock, [&] { return exited_; });
}

void ProgramEnd::run(int status) {
    if (begin(EndCause::Other) != EndRequest::Begins) {
        wait_exited();
        return;
    }
    finish(status);
}

bool ProgramEnd::request(int status, EndCause cause, const std::function<void(EndRequest)>& before) {
    const EndRequest what = begin(cause);
    if (before) before(what);
    if (what == EndRequest::Hurries) gate_.ask_to_stop();
    if (what != EndRequest::Begins) return false;
    std::thread([this, status] { finish(status); }).detach();
    // Whatever holds the end up (a wait that never returns), the process ends.
    std::thread([this, status] {
        std::this_thread::sleep_for(times_.total() + kEndSafetyMargin);
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
        }
        write_log("Arrêt : délai dépassé, fin immédiate");
        end_process(status);
    }).detach();
    return true;
}

}  // namespace tarvo
