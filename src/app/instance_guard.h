// One instance per user: a launch either becomes the running instance or
// hands over to the one that runs and ends.
#pragma once

#include <chrono>
#include <memory>

#include "app/program_end.h"
#include "base/sleeper.h"
#include "platform/single_instance.h"

namespace tarvo {

// A later launch that finds the instance lock taken and nobody answering
// tries again this far apart: the instance is still making its socket, or
// its end has begun and it takes no more launches. It goes on for as long
// as an end may last and a margin, becoming the instance as soon as the
// lock is free; the same time bounds its wait for the instance's answer.
inline constexpr std::chrono::milliseconds kShowRetryPause{50};
inline constexpr std::chrono::milliseconds kShowWait = kLongestEnd + std::chrono::seconds(3);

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
// asks it to show its window, trying again while nobody answers (kShowWait),
// and becomes the instance itself when the other one ended meanwhile.
InstanceClaim claim_single_instance(bool restart, Sleeper& sleeper);

}  // namespace tarvo
