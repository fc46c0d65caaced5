// One running instance per user: a lock that only one process holds at a
// time, and a local socket beside it on which the running instance hears a
// later launch ask for its window. Both live in the user's runtime folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tarvo::platform {

// The folder of the lock and the socket: $XDG_RUNTIME_DIR when it is an
// absolute path, else /tmp/tarvo-studio-{uid}, created 0700 and accepted
// only as a real folder (not a link) owned by this user; the error when it
// cannot be had.
Result<std::filesystem::path> instance_folder();

// The instance lock, held from acquire to destruction. The descriptor is
// not inherited by programs this process starts.
class InstanceLock {
public:
    virtual ~InstanceLock() = default;
};

// Takes the lock without waiting: the lock, a LockHeld error when another
// process holds it, or the error of any other failure.
Result<std::unique_ptr<InstanceLock>> try_instance_lock();

// The longest request line a client may send, newline excluded.
inline constexpr std::size_t kShowLineMax = 255;

// A later launch whose request line was read, waiting for its answer.
class ShowCaller {
public:
    // Closes the connection: a launch left without its answer tries again.
    virtual ~ShowCaller() = default;
    // The line it sent, newline removed.
    virtual const std::string& line() const = 0;
    // Tells the launch that its request was taken; it then ends.
    virtual void answer() = 0;
};

// The running instance's end of the socket.
class ShowSocket {
public:
    // Listens on the socket. A file left there by an ended instance is
    // replaced only while `held` (this process's lock) is given; without it
    // an existing file makes listening fail.
    static Result<std::unique_ptr<ShowSocket>> listen(const InstanceLock* held);

    virtual ~ShowSocket() = default;

    // Waits for the next request from a client of this same user and gives
    // its caller, with the line read (up to a newline or the end of its
    // data) and not answered yet. Clients that connected before the first
    // call wait in the socket's queue until then. Clients of another user
    // are closed unread; a line longer than kShowLineMax, or not finished
    // within a second, is dropped unanswered. Nothing once stop() was called.
    virtual std::unique_ptr<ShowCaller> next_request() = 0;

    // Takes no more launches, from any thread: a later launch's connection
    // is refused from now on, the ones still waiting in the queue are closed
    // unread, and next_request gives nothing, now and later.
    virtual void stop() = 0;
};

// What became of a line sent to the running instance.
enum class ShowDelivery {
    Read,          // the instance confirmed that it read the line
    NotDelivered,  // nothing listens, or the connection closed unanswered: sending again is safe
    Unanswered,    // sent, with no answer within the wait; it stays queued with the instance
};

// Sends one line (a newline is added) to the running instance and waits up
// to `answer_wait` for the instance to confirm that it read it.
ShowDelivery send_show_request(std::string_view line, std::chrono::milliseconds answer_wait);

// The token the launcher gave this process to pass the focus on
// ($XDG_ACTIVATION_TOKEN, else $DESKTOP_STARTUP_ID), when there is one.
std::optional<std::string> launch_activation_token();

}  // namespace tarvo::platform
