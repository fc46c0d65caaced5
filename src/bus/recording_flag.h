// Set by the clip engine while it records; read by the game watcher and the
// play-session reporter without a lock.
#pragma once

#include <atomic>
#include <memory>

namespace tarvo {

using RecordingFlag = std::shared_ptr<std::atomic<bool>>;

inline RecordingFlag make_recording_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace tarvo
