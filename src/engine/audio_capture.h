// The audio capture threads of a recording session: one per source (PC sound,
// microphone), each writing its own AudioRing. A thread opens the source's
// default device, converts every packet to stereo and writes it at the place
// of its capture time on the session clock; it reopens when the default device
// changes, waits while its enabled flag is clear, retries every 2 s after a
// failure (logged once per distinct text) and ends only on the stop flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "engine/audio_ring.h"
#include "platform/audio_capture.h"

namespace tarvo {

inline constexpr uint8_t kPcSoundSource = 0;
inline constexpr uint8_t kMicrophoneSource = 1;

// "Son du PC" for source 0, "Micro" for source 1.
std::string_view audio_source_name(uint8_t source);

// Where a thread gets its devices, where it logs, and its waits. The defaults
// are the real sound system, the log file and the usual timings.
struct AudioThreadOptions {
    std::function<platform::Result<std::unique_ptr<platform::AudioDevices>>()> open_devices =
        platform::open_audio_devices;
    std::function<void(std::string_view)> log;  // empty: write_log
    std::chrono::milliseconds poll{50};           // longest wait for data between two packet drains
    std::chrono::milliseconds idle_wait{300};     // while the enabled flag is clear
    std::chrono::milliseconds retry_wait{2000};   // after a failure
    std::chrono::milliseconds device_check{3000}; // between two looks at the default device
};

// Where consecutive packets of one opened device go in the ring: at their
// capture time, but right after the previous packet when they are less than
// 20 ms away from it and not flagged as a discontinuity.
class PacketPlacer {
public:
    PacketPlacer(uint32_t rate, int64_t clock_origin) : rate_(rate), origin_(clock_origin) {}
    // Frame index for a packet of `frames` frames captured at `capture_time`
    // (100-ns units on the clock of the origin).
    int64_t place(int64_t capture_time, uint32_t frames, bool discontinuity);

private:
    uint32_t rate_;
    int64_t origin_;
    bool has_previous_ = false;
    int64_t expected_ = 0;
};

// The thread body; returns once `stop` is raised.
void audio_capture_thread(uint8_t source, std::shared_ptr<AudioRing> ring, int64_t clock_origin,
                          std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> enabled,
                          AudioThreadOptions options = {});

// Starts audio_capture_thread on a new thread.
std::thread spawn_audio_thread(uint8_t source, std::shared_ptr<AudioRing> ring, int64_t clock_origin,
                               std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> enabled,
                               AudioThreadOptions options = {});

}  // namespace tarvo
