// The record of the work under way that the end of the program waits for:
// clip saves, trims, saves asked of OBS and the live. Every writer enters
// before its work starts and leaves once the work is done and recorded; the
// door can be closed (the program ends, an update takes over), after which
// no new work enters, and what runs can be asked to give up.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

enum class WorkKind { ClipSave, Trim, ObsSave, Live };

// Why the door is closed, as refused work tells the user.
inline constexpr const char* kProgramEnding = "Tarvo Studio se ferme";
inline constexpr const char* kUpdateTakingOver = "mise à jour de Tarvo Studio en cours";
inline constexpr std::size_t kWorkKinds = 4;

// How many of each kind are under way.
struct WorkCounts {
    std::array<int, kWorkKinds> n{};
    int of(WorkKind kind) const { return n[static_cast<std::size_t>(kind)]; }
    int total() const { return n[0] + n[1] + n[2] + n[3]; }
    bool operator==(const WorkCounts&) const = default;
};

class WorkGate;

// One piece of work's place in the gate, from its entry until it is left or
// destroyed. An empty pass is what a closed door gives.
class WorkPass {
public:
    WorkPass() = default;
    WorkPass(WorkPass&& other) noexcept;
    WorkPass& operator=(WorkPass&& other) noexcept;
    WorkPass(const WorkPass&) = delete;
    WorkPass& operator=(const WorkPass&) = delete;
    ~WorkPass() { leave(); }

    explicit operator bool() const { return gate_ != nullptr; }
    void leave();

private:
    friend class WorkGate;
    WorkPass(WorkGate* gate, WorkKind kind) : gate_(gate), kind_(kind) {}
    WorkGate* gate_ = nullptr;
    WorkKind kind_ = WorkKind::ClipSave;
};

// A pass carried by a command or an event from the thread that asked for the
// work to the thread that does it.
using SharedWorkPass = std::shared_ptr<WorkPass>;

class WorkGate {
public:
    // An entry for one piece of work; an empty pass once the door is closed.
    WorkPass enter(WorkKind kind);
    // The same, behind a shared pointer; null once the door is closed.
    SharedWorkPass enter_shared(WorkKind kind);

    // Closes the door for good: no new entry. `why` is the French reason
    // given to whoever is refused (kProgramEnding); it replaces any other.
    void close(std::string why);
    // Closes an open door for a while (kUpdateTakingOver); false, with
    // nothing changed, when it is closed already.
    bool close_if_open(std::string why);
    // Opens it again, only when it is closed for `why`.
    void reopen(const std::string& why);
    // The reason of a closed door; nothing while it is open.
    std::optional<std::string> closed_because() const;
    // The door was closed for good (close): the program ends.
    bool closed_for_good() const;
    // Runs `step` under the gate's lock unless the door was closed for good,
    // and says whether it ran. The close waits for a step under way, so what
    // a step does (a line in the log, an answer to a later launch) comes
    // before anything of the end. A step is short and never calls the gate.
    bool before_end(const std::function<void()>& step);
    // Has `stop` called once the door is closed for good, on the thread that
    // closes it and before close returns; at once when it is closed already.
    // What must take nothing more once the program ends (a listener) stops there.
    void on_end(std::function<void()> stop);

    WorkCounts counts() const;

    // Waits until `done` holds for the work under way or until `deadline`,
    // and with `or_stopping` also until the work is asked to stop. Gives
    // what `done` says at the end.
    bool wait_until(std::chrono::steady_clock::time_point deadline, const std::function<bool(const WorkCounts&)>& done,
                    bool or_stopping = false);

    // Asks the work under way to give up (its writers check stopping()).
    void ask_to_stop();
    bool stopping() const;

private:
    friend class WorkPass;
    void leave(WorkKind kind);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    WorkCounts counts_;
    std::optional<std::string> closed_;
    bool for_good_ = false;
    bool stopping_ = false;
    std::vector<std::function<void()>> on_end_;
};

// The program's one gate.
WorkGate& work_gate();

// The text that tells the user why a piece of work did not start: "{what} :
// {reason}", with the gate's reason, or "{what}" alone when none is known.
std::string refused_work_text(const std::string& what, const WorkGate& gate = work_gate());

}  // namespace tarvo
