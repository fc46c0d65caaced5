// Capture of the default sound devices: the sound that the default playback
// device plays (taken from its monitor) and the default recording device.
// The steps follow what the audio thread does with a device, one call per
// step, so that each step can fail on its own and be named in the thread's
// texts: open the device list, find the default device, activate it, read its
// format, initialise a capture stream in that format, get the capture
// client, start, then read packets until stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/result.h"

namespace tarvo::platform {

// Which default device a capture follows.
enum class AudioFlow {
    Playback,   // the default playback device, captured in loopback
    Recording,  // the default recording device (microphone)
};

// The device's own sample layout. Channels come in the usual order of
// speaker layouts: front left, front right, front centre, then the others.
struct AudioFormat {
    uint32_t channels = 0;
    uint32_t rate = 0;             // frames per second
    uint32_t block_align = 0;      // bytes from one frame to the next
    uint32_t bits_per_sample = 0;  // container width of one sample
    bool is_float = false;         // IEEE float samples; otherwise signed little-endian integers
};

// One captured packet. `data` stays valid until release_buffer.
struct AudioPacket {
    const uint8_t* data = nullptr;  // null when the device gave no bytes (a hole)
    uint32_t frames = 0;
    bool silent = false;         // the packet is to be taken as silence
    bool discontinuity = false;  // frames were lost before this packet
    int64_t capture_time = 0;    // when its first frame was captured, monotonic 100-ns clock
};

// An opened capture stream on one device.
class AudioCaptureClient {
public:
    virtual ~AudioCaptureClient() = default;
    // Frames in the next packet; 0 when none is waiting.
    virtual Result<uint32_t> next_packet_size() = 0;
    virtual Result<AudioPacket> get_buffer() = 0;
    virtual void release_buffer(uint32_t frames) = 0;
    // Returns at once when data is waiting to be read, else once the device
    // has new data, or after `limit`. A device that cannot tell waits the
    // whole limit.
    virtual void wait_for_data(std::chrono::milliseconds limit) { std::this_thread::sleep_for(limit); }
};

// A device made ready for capture.
class AudioClient {
public:
    virtual ~AudioClient() = default;
    virtual Result<AudioFormat> mix_format() = 0;
    // Shared-mode capture stream in `format`, with a device buffer of
    // `buffer_duration` (100-ns units). Loopback for a playback device.
    virtual Result<void> initialize(const AudioFormat& format, int64_t buffer_duration) = 0;
    virtual Result<std::unique_ptr<AudioCaptureClient>> capture_client() = 0;
    virtual Result<void> start() = 0;
    virtual void stop() = 0;
};

// A sound device as the device list names it.
class AudioEndpoint {
public:
    virtual ~AudioEndpoint() = default;
    // Identifier of the device; the same device always gives the same text.
    virtual std::string id() const = 0;
    virtual Result<std::unique_ptr<AudioClient>> activate() = 0;
};

// The device list of the sound system.
class AudioDevices {
public:
    virtual ~AudioDevices() = default;
    // The current default device of a flow; fails when there is none.
    virtual Result<std::unique_ptr<AudioEndpoint>> default_endpoint(AudioFlow flow) = 0;
    // How many times the sound system said its default devices may have
    // changed since the list was opened: a caller that keeps the count of its
    // last look needs to look again only when it moved. Nullopt when the
    // sound system cannot tell; every look must then ask it.
    virtual std::optional<uint64_t> default_changes() const { return std::nullopt; }
};

// Connects to the sound system. The real backend; tests may use their own.
Result<std::unique_ptr<AudioDevices>> open_audio_devices();

}  // namespace tarvo::platform
