// A sound system for tests: default devices with any format, scripted
// packets, a failure at any step, and counters of what the capture did.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_capture.h"

namespace tarvo::test {

enum class AudioStage { Devices, Endpoint, Activate, Format, Initialize, Capture, Start, NextSize, GetBuffer };

struct FakeAudioPacket {
    std::vector<uint8_t> bytes;  // frames × block_align bytes
    uint32_t frames = 0;
    bool no_data = false;  // handed out without a data pointer
    bool silent = false;
    bool discontinuity = false;
    int64_t capture_time = 0;
};

class FakeAudioSystem {
public:
    // The current default device of a flow; nullopt: none. Counted as a
    // change of the defaults when the system reports changes.
    void set_device(platform::AudioFlow flow, std::optional<std::string> id, platform::AudioFormat format = {});
    // Whether the device lists count the changes of the defaults (they do
    // unless told otherwise) or, like a system that cannot tell, report none.
    void report_changes(bool on);
    void fail(AudioStage stage, platform::PlatformError error);
    void clear_failure();
    // Queued until a started stream of that flow reads it.
    void push(platform::AudioFlow flow, FakeAudioPacket packet);

    int starts(platform::AudioFlow flow) const;  // streams started
    int stops(platform::AudioFlow flow) const;   // streams stopped
    bool capturing(platform::AudioFlow flow) const;
    std::string open_id(platform::AudioFlow flow) const;  // device of the running stream
    int lookups(platform::AudioFlow flow) const;          // default_endpoint calls
    size_t queued(platform::AudioFlow flow) const;
    int64_t last_buffer_duration() const;

    // For AudioThreadOptions::open_devices.
    std::function<platform::Result<std::unique_ptr<platform::AudioDevices>>()> opener();

    struct State;

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A packet of `frames` frames of 32-bit float stereo, every frame (left, right).
FakeAudioPacket float_stereo_packet(uint32_t frames, float left, float right, int64_t capture_time);

struct FakeAudioSystem::State {
    struct Device {
        std::string id;
        platform::AudioFormat format;
    };
    mutable std::mutex mutex;
    std::map<platform::AudioFlow, Device> devices;
    std::optional<std::pair<AudioStage, platform::PlatformError>> failure;
    std::map<platform::AudioFlow, std::vector<FakeAudioPacket>> queues;
    std::map<platform::AudioFlow, int> starts, stops, lookups;
    bool reports_changes = true;
    uint64_t default_changes = 0;
    std::map<platform::AudioFlow, std::string> running;
    int64_t buffer_duration = 0;

    platform::Result<void> failing(AudioStage stage) const {
        if (failure && failure->first == stage) return failure->second;
        return {};
    }
};

}  // namespace tarvo::test
