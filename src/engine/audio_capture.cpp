#include "engine/audio_capture.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "core/log.h"
#include "engine/audio_convert.h"

namespace tarvo {

namespace {

using platform::PlatformError;
using Clock = std::chrono::steady_clock;

constexpr int64_t kDeviceBufferDuration = 2'000'000;  // 200 ms

// A step that failed: its stage word and the platform error.
struct StageFailure {
    std::string text;
};

StageFailure failed(std::string_view stage, const PlatformError& error) {
    return {std::string(stage) + " (" + error.text() + ")"};
}

// What one opening of the device holds; released in reverse order.
struct OpenDevice {
    std::unique_ptr<platform::AudioDevices> devices;
    std::unique_ptr<platform::AudioEndpoint> endpoint;
    std::unique_ptr<platform::AudioClient> client;
    std::unique_ptr<platform::AudioCaptureClient> capture;
    std::string id;
    std::optional<uint64_t> default_changes;  // the device list's count when `id` was looked up
    PacketLayout layout;
    uint32_t rate = 0;
    bool started = false;

    ~OpenDevice() {
        if (started) client->stop();
        capture.reset();
        client.reset();
        endpoint.reset();
        devices.reset();
    }
};

platform::AudioFlow flow_of(uint8_t source) {
    return source == kPcSoundSource ? platform::AudioFlow::Playback : platform::AudioFlow::Recording;
}

// Sleeps for `d`, in slices, returning early once the stop flag is raised.
void sleep_unless_stopped(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
    const auto until = Clock::now() + d;
    while (!stop.load()) {
        const auto now = Clock::now();
        if (now >= until) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
    }
}

// Opens the source's default device and starts capturing; a failure names its step.
std::optional<StageFailure> open_device(uint8_t source, AudioRing& ring, const AudioThreadOptions& options, OpenDevice& dev) {
    auto devices = options.open_devices();
    if (!devices) return failed("périphériques audio", devices.error());
    dev.devices = std::move(*devices);
    if (!dev.devices) return failed("périphériques audio", PlatformError{});
    dev.default_changes = dev.devices->default_changes();  // before the look, so that no change slips between
    auto endpoint = dev.devices->default_endpoint(flow_of(source));
    if (!endpoint) return failed("aucun périphérique", endpoint.error());
    dev.endpoint = std::move(*endpoint);
    if (!dev.endpoint) return failed("aucun périphérique", PlatformError{});
    dev.id = dev.endpoint->id();
    auto client = dev.endpoint->activate();
    if (!client) return failed("activation", client.error());
    dev.client = std::move(*client);
    if (!dev.client) return failed("activation", PlatformError{});
    auto mix = dev.client->mix_format();
    if (!mix) return failed("format", mix.error());
    const platform::AudioFormat format = *mix;
    // A format that gives no frames to read cannot be placed in the ring.
    if (format.rate == 0 || format.channels == 0 || format.block_align == 0) return failed("format", PlatformError{});
    dev.layout = PacketLayout{format.channels, format.block_align, format.bits_per_sample / 8, format.is_float};
    dev.rate = format.rate;
    if (auto e = dev.client->initialize(format, kDeviceBufferDuration); !e.ok()) return failed("initialisation", e.error());
    auto capture = dev.client->capture_client();
    if (!capture) return failed("capture", capture.error());
    dev.capture = std::move(*capture);
    if (!dev.capture) return failed("capture", PlatformError{});
    {
        std::lock_guard lock(ring.mutex);
        resize_audio_ring(ring, dev.rate);
    }
    if (auto e = dev.client->start(); !e.ok()) return failed("démarrage", e.error());
    dev.started = true;
    return std::nullopt;
}

// True when the source's default device is now another one than `id`. A
// failed look keeps the open device. While the sound system reports no change
// of its defaults the look costs nothing (no call, no allocation).
bool default_device_changed(uint8_t source, OpenDevice& dev) {
    if (dev.default_changes) {
        const std::optional<uint64_t> changes = dev.devices->default_changes();
        if (changes == dev.default_changes) return false;
        dev.default_changes = changes;
    }
    auto now = dev.devices->default_endpoint(flow_of(source));
    if (!now || !*now) return false;
    return (*now)->id() != dev.id;
}

// Reads every waiting packet into the ring.
std::optional<StageFailure> drain_packets(AudioRing& ring, OpenDevice& dev, PacketPlacer& placer,
                                         std::vector<StereoFrame>& frames) {
    for (;;) {
        auto size = dev.capture->next_packet_size();
        if (!size) return failed("lecture", size.error());
        if (*size == 0) return std::nullopt;
        auto got = dev.capture->get_buffer();
        if (!got) return failed("lecture", got.error());
        const platform::AudioPacket& packet = *got;
        convert_packet_into(packet.data, packet.frames, dev.layout, packet.silent, frames);
        const int64_t target = placer.place(packet.capture_time, packet.frames, packet.discontinuity);
        if (target >= 0) {
            std::lock_guard lock(ring.mutex);
            write_audio_frames(ring, target, frames);
        }
        dev.capture->release_buffer(packet.frames);
    }
}

}  // namespace

std::string_view audio_source_name(uint8_t source) {
    return source == kPcSoundSource ? "Son du PC" : "Micro";
}

int64_t PacketPlacer::place(int64_t capture_time, uint32_t frames, bool discontinuity) {
    const __int128 scaled = static_cast<__int128>(capture_time - origin_) * rate_ / 10'000'000;
    int64_t target = static_cast<int64_t>(scaled);
    if (has_previous_ && !discontinuity) {
        const int64_t snap = rate_ / 50;  // 20 ms
        if (std::llabs(target - expected_) < snap) target = expected_;
    }
    has_previous_ = true;
    expected_ = target + frames;
    return target;
}

void audio_capture_thread(uint8_t source, std::shared_ptr<AudioRing> ring, int64_t clock_origin,
                          std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> enabled,
                          AudioThreadOptions options) {
    auto log = options.log ? options.log : [](std::string_view line) { write_log(line); };
    std::string last_failure;
    while (!stop->load()) {
        if (!enabled->load()) {
            sleep_unless_stopped(options.idle_wait, *stop);
            continue;
        }
        std::optional<StageFailure> failure;
        {
            OpenDevice dev;
            failure = open_device(source, *ring, options, dev);
            if (!failure) {
                PacketPlacer placer(dev.rate, clock_origin);
                std::vector<StereoFrame> frames;  // one packet converted, its storage reused
                auto checked = Clock::now();
                while (!stop->load() && enabled->load()) {
                    // Wakes when the server hands data over (or after the
                    // poll time): no empty polls between two fragments.
                    dev.capture->wait_for_data(options.poll);
                    if (Clock::now() - checked > options.device_check) {
                        checked = Clock::now();
                        if (default_device_changed(source, dev)) break;
                    }
                    if (stop->load()) break;
                    failure = drain_packets(*ring, dev, placer, frames);
                    if (failure) break;
                }
            }
        }  // stop the stream and release the device
        if (failure) {
            if (failure->text != last_failure) {
                log(std::string(audio_source_name(source)) + " : " + failure->text);
                last_failure = failure->text;
            }
            sleep_unless_stopped(options.retry_wait, *stop);
        }
    }
}

std::thread spawn_audio_thread(uint8_t source, std::shared_ptr<AudioRing> ring, int64_t clock_origin,
                               std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> enabled,
                               AudioThreadOptions options) {
    return std::thread(audio_capture_thread, source, std::move(ring), clock_origin, std::move(stop), std::move(enabled),
                       std::move(options));
}

}  // namespace tarvo
