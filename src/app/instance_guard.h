// One instance per user: a launch either becomes the running instance or
// hands over to the one that runs and ends.
#pragma once

#include <memory>

#include "base/sleeper.h"
#include "platform/single_instance.h"

namespace tarvo {

struct InstanceClaim {
    bool is_instance = false;
    // Kept for the whole run; empty when the lock could not be taken for a
    // reason other than another instance (this process then runs anyway).
    std::unique_ptr<platform::InstanceLock> lock;
};

// Tries the lock once, or with `restart` up to 50 times 200 ms apart while
// the previous instance ends. When another instance still runs: without
// `restart` asks it to show its window; with it, signals nothing.
InstanceClaim claim_single_instance(bool restart, Sleeper& sleeper);

}  // namespace tarvo
