// How many clip files are being written right now (saves of the engine,
// OBS saves waiting for their file, trims). Whoever writes one holds a
// ClipWork for the time of the work; the updater reads the count so that
// it never restarts the program under a half-written clip.
#pragma once

#include <atomic>

namespace tarvo {

inline std::atomic<int>& clips_in_progress() {
    static std::atomic<int> count{0};
    return count;
}

class ClipWork {
public:
    ClipWork() { clips_in_progress().fetch_add(1); }
    ~ClipWork() { clips_in_progress().fetch_sub(1); }
    ClipWork(const ClipWork&) = delete;
    ClipWork& operator=(const ClipWork&) = delete;
};

}  // namespace tarvo
