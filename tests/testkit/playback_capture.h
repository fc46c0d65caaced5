// The default playback device's sound read back as the recording reads it,
// for tests that drive the capture client themselves.
#pragma once

#include <memory>
#include <string>

#include "platform/audio_capture.h"

namespace tarvo::test {

// The devices, the endpoint and the client kept together: the capture
// client lives no longer than what it came from.
struct PlaybackCapture {
    std::unique_ptr<platform::AudioDevices> devices;
    std::unique_ptr<platform::AudioEndpoint> endpoint;
    std::unique_ptr<platform::AudioClient> client;
    std::unique_ptr<platform::AudioCaptureClient> capture;

    PlaybackCapture() = default;
    PlaybackCapture(const PlaybackCapture&) = delete;
    PlaybackCapture& operator=(const PlaybackCapture&) = delete;
    ~PlaybackCapture() { close(); }

    // Opens the client in the device's own format with a 200-ms buffer and
    // starts it; on failure, the step that failed and why.
    std::string open() {
        auto d = platform::open_audio_devices();
        if (!d) return "devices: " + d.error().text();
        devices = std::move(*d);
        auto e = devices->default_endpoint(platform::AudioFlow::Playback);
        if (!e) return "endpoint: " + e.error().text();
        endpoint = std::move(*e);
        auto c = endpoint->activate();
        if (!c) return "activate: " + c.error().text();
        client = std::move(*c);
        auto format = client->mix_format();
        if (!format) return "format: " + format.error().text();
        if (auto r = client->initialize(*format, 2'000'000); !r.ok()) return "initialize: " + r.error().text();
        auto cap = client->capture_client();
        if (!cap) return "capture client: " + cap.error().text();
        capture = std::move(*cap);
        if (auto r = client->start(); !r.ok()) return "start: " + r.error().text();
        return {};
    }

    // Lets everything go, the capture client first.
    void close() {
        capture.reset();
        if (client) client->stop();
        client.reset();
        endpoint.reset();
        devices.reset();
    }
};

}  // namespace tarvo::test
