// True from the engine's live start to its live end; written only by the
// event loop, polled by the game watcher and the hub poller.
#pragma once

#include <atomic>

namespace tarvo {

inline std::atomic<bool>& live_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace tarvo
