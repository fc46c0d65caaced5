// One instance per user: a launch either becomes the running instance or
// hands over to the one that runs and ends.
#pragma once

#include <chrono>
#include <memory>

#include "base/sleeper.h"
#include "platform/single_instance.h"

namespace tarvo {

// A later launch that finds the instance lock taken tries to reach the
// instance this many times, this far apart (about 5 s), while the instance
// is still making its socket.
inline constexpr int kShowAttempts = 100;
inline constexpr std::chrono::milliseconds kShowRetryPause{50};
// How long it waits for the instance to say that it read the request.
inline constexpr std::chrono::milliseconds kShowAnswerWait{5000};

struct InstanceClaim {
    bool is_instance = false;
    // Kept for the whole run; empty when the lock could not be taken for a
    // reason other than another instance (this process then runs anyway).
    std::unique_ptr<platform::InstanceLock> lock;
    // The instance's show socket, listening from the moment the lock was
    // taken, so that no later launch finds the lock without the socket for
    // long; requests queue in it until its thread starts. Empty when it
    // could not be made.
    std::unique_ptr<platform::ShowSocket> show_socket;
};

// Takes the lock, or with `restart` tries up to 50 times 200 ms apart while
// the previous instance ends, and then listens on the show socket. When
// another instance still runs: with `restart`, signals nothing; without it,
// asks it to show its window, trying again while its socket is not there
// yet (kShowAttempts), and becomes the instance itself when the other one
// ended meanwhile.
InstanceClaim claim_single_instance(bool restart, Sleeper& sleeper);

}  // namespace tarvo
