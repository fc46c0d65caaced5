/*
 * Fakes the platform audio stack for tests: the function from opener makes FakeDevices, which
 * makes a FakeEndpoint for the flow's default device, which activates a FakeClient, which makes a
 * FakeCapture. Every fake holds the same shared State, so the FakeAudioSystem setters (set_device,
 * fail, push) change what the fakes see, and its counters (starts, stops, lookups, queued) read
 * back what the fakes did. Every access locks the state's mutex. Most calls first ask failing
 * about their AudioStage and return that error instead of doing their work. Packets pushed for a
 * flow are handed out in push order by that flow's capture client.
 */
#include "fakes/fake_audio_devices.h"

#include <cstring>

namespace tarvo::test {

namespace {

using platform::PlatformError;
using platform::AudioFlow;
using State = FakeAudioSystem::State;

class FakeCapture final : public platform::AudioCaptureClient {
public:
    FakeCapture(std::shared_ptr<State> s, AudioFlow flow) : s_(std::move(s)), flow_(flow) {}

    // Peeks at the front packet without removing it, so repeated calls give the same frame count
    // until get_buffer takes it. An empty queue gives 0.
    platform::Result<uint32_t> next_packet_size() override {
        std::lock_guard lock(s_->mutex);
        if (auto e = s_->failing(AudioStage::NextSize); !e.ok()) return e.error();
        auto& q = s_->queues[flow_];
        return q.empty() ? 0u : q.front().frames;
    }

    platform::Result<platform::AudioPacket> get_buffer() override {
        std::lock_guard lock(s_->mutex);
        // Keeps the popped packet in held_ so the bytes behind packet.data stay alive until
        // release_buffer or the next get_buffer.
        if (auto e = s_->failing(AudioStage::GetBuffer); !e.ok()) return e.error();
        auto& q = s_->queues[flow_];
        // Unlike next_packet_size, an empty queue is an error here, with code 1.
        if (q.empty()) return PlatformError{1, "empty"};
        held_ = std::move(q.front());
        q.erase(q.begin());
        platform::AudioPacket packet;
        // no_data packets give a null pointer even when bytes is filled.
        packet.data = held_.no_data ? nullptr : held_.bytes.data();
        packet.frames = held_.frames;
        packet.silent = held_.silent;
        packet.discontinuity = held_.discontinuity;
        packet.capture_time = held_.capture_time;
        return packet;
    }

    // Drops the held packet, whatever frame count is passed. Any data pointer from get_buffer then
    // points at freed bytes.
    void release_buffer(uint32_t) override { held_ = {}; }

private:
    std::shared_ptr<State> s_;
    AudioFlow flow_;
    FakeAudioPacket held_;
};

class FakeClient final : public platform::AudioClient {
public:
    // dev_ is a copy taken when the endpoint is activated, so a later set_device does not change
    // the format this client reports.
    FakeClient(std::shared_ptr<State> s, AudioFlow flow, State::Device dev) : s_(std::move(s)), flow_(flow), dev_(std::move(dev)) {}

    platform::Result<platform::AudioFormat> mix_format() override {
        std::lock_guard lock(s_->mutex);
        if (auto e = s_->failing(AudioStage::Format); !e.ok()) return e.error();
        return dev_.format;
    }
    platform::Result<void> initialize(const platform::AudioFormat&, int64_t buffer_duration) override {
        std::lock_guard lock(s_->mutex);
        if (auto e = s_->failing(AudioStage::Initialize); !e.ok()) return e.error();
        // Only the duration is stored, for last_buffer_duration; the format argument is not
        // checked.
        s_->buffer_duration = buffer_duration;
        return {};
    }
    platform::Result<std::unique_ptr<platform::AudioCaptureClient>> capture_client() override {
        std::lock_guard lock(s_->mutex);
        if (auto e = s_->failing(AudioStage::Capture); !e.ok()) return e.error();
        return std::unique_ptr<platform::AudioCaptureClient>(std::make_unique<FakeCapture>(s_, flow_));
    }
    platform::Result<void> start() override {
        std::lock_guard lock(s_->mutex);
        if (auto e = s_->failing(AudioStage::Start); !e.ok()) return e.error();
        ++s_->starts[flow_];
        // open_id reports the device id stored here for the flow.
        s_->running[flow_] = dev_.id;
        return {};
    }
    // Cannot fail and does not check for an earlier start, so stops can exceed starts.
    void stop() override {
        std::lock_guard lock(s_->mutex);
        ++s_->stops[flow_];
        s_->running.erase(flow_);
    }

private:
    std::shared_ptr<State> s_;
    AudioFlow flow_;
    State::Device dev_;
};

class FakeEndpoint final : public platform::AudioEndpoint {
public:
    FakeEndpoint(std::shared_ptr<State> s, AudioFlow flow, State::Device dev) : s_(std::move(s)), flow_(flow), dev_(std::move(dev)) {}
    std::string id() const override { return dev_.id; }
    platform::Result<std::unique_ptr<platform::AudioClient>> activate() override {
        std::lock_guard lock(s_->mutex);
        if (auto e = s_->failing(AudioStage::Activate); !e.ok()) return e.error();
        return std::unique_ptr<platform::AudioClient>(std::make_unique<FakeClient>(s_, flow_, dev_));
    }

private:
    std::shared_ptr<State> s_;
    AudioFlow flow_;
    State::Device dev_;
};

class FakeDevices final : public platform::AudioDevices {
public:
    explicit FakeDevices(std::shared_ptr<State> s) : s_(std::move(s)) {}
    platform::Result<std::unique_ptr<platform::AudioEndpoint>> default_endpoint(AudioFlow flow) override {
        std::lock_guard lock(s_->mutex);
        // Counted before the failure check, so failed lookups count too.
        ++s_->lookups[flow];
        if (auto e = s_->failing(AudioStage::Endpoint); !e.ok()) return e.error();
        auto it = s_->devices.find(flow);
        // A flow with no device set, or with its device removed, gets this error.
        if (it == s_->devices.end()) return PlatformError{0x80070490u, "Élément introuvable."};
        return std::unique_ptr<platform::AudioEndpoint>(std::make_unique<FakeEndpoint>(s_, flow, it->second));
    }
    std::optional<uint64_t> default_changes() const override {
        std::lock_guard lock(s_->mutex);
        // With reporting off, callers cannot tell whether the default device changed.
        if (!s_->reports_changes) return std::nullopt;
        return s_->default_changes;
    }

private:
    std::shared_ptr<State> s_;
};

}  // namespace

void FakeAudioSystem::set_device(AudioFlow flow, std::optional<std::string> id, platform::AudioFormat format) {
    std::lock_guard lock(state_->mutex);
    // A nullopt id removes the flow's device. Either way default_changes goes up, so a removal
    // also counts as a change.
    if (id) state_->devices[flow] = State::Device{*id, format};
    else state_->devices.erase(flow);
    ++state_->default_changes;
}

void FakeAudioSystem::report_changes(bool on) {
    std::lock_guard lock(state_->mutex);
    state_->reports_changes = on;
}

void FakeAudioSystem::fail(AudioStage stage, PlatformError error) {
    std::lock_guard lock(state_->mutex);
    // Stays in effect for every later call that checks this stage, until clear_failure.
    state_->failure.emplace(stage, std::move(error));
}

void FakeAudioSystem::clear_failure() {
    std::lock_guard lock(state_->mutex);
    state_->failure.reset();
}

void FakeAudioSystem::push(AudioFlow flow, FakeAudioPacket packet) {
    std::lock_guard lock(state_->mutex);
    state_->queues[flow].push_back(std::move(packet));
}

int FakeAudioSystem::starts(AudioFlow flow) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->starts.find(flow);
    return it == state_->starts.end() ? 0 : it->second;
}

int FakeAudioSystem::stops(AudioFlow flow) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->stops.find(flow);
    return it == state_->stops.end() ? 0 : it->second;
}

bool FakeAudioSystem::capturing(AudioFlow flow) const {
    std::lock_guard lock(state_->mutex);
    return state_->running.count(flow) != 0;
}

std::string FakeAudioSystem::open_id(AudioFlow flow) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->running.find(flow);
    return it == state_->running.end() ? std::string() : it->second;
}

int FakeAudioSystem::lookups(AudioFlow flow) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->lookups.find(flow);
    return it == state_->lookups.end() ? 0 : it->second;
}

size_t FakeAudioSystem::queued(AudioFlow flow) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->queues.find(flow);
    return it == state_->queues.end() ? 0 : it->second.size();
}

int64_t FakeAudioSystem::last_buffer_duration() const {
    std::lock_guard lock(state_->mutex);
    return state_->buffer_duration;
}

std::function<platform::Result<std::unique_ptr<platform::AudioDevices>>()> FakeAudioSystem::opener() {
    // The lambda holds its own copy of the shared pointer, so the state lives as long as the
    // opener does.
    auto s = state_;
    return [s]() -> platform::Result<std::unique_ptr<platform::AudioDevices>> {
        {
            // The lock covers only the check: FakeDevices locks the mutex again on each of its own
            // calls.
            std::lock_guard lock(s->mutex);
            if (auto e = s->failing(AudioStage::Devices); !e.ok()) return e.error();
        }
        return std::unique_ptr<platform::AudioDevices>(std::make_unique<FakeDevices>(s));
    };
}

// Builds interleaved stereo float frames of 8 bytes each, left sample first. For example, frames=3
// gives 24 bytes, with left at offsets 0, 8 and 16 and right at 4, 12 and 20.
FakeAudioPacket float_stereo_packet(uint32_t frames, float left, float right, int64_t capture_time) {
    FakeAudioPacket p;
    p.frames = frames;
    p.capture_time = capture_time;
    p.bytes.resize(static_cast<size_t>(frames) * 8);
    for (uint32_t k = 0; k < frames; ++k) {
        std::memcpy(&p.bytes[k * 8], &left, 4);
        std::memcpy(&p.bytes[k * 8 + 4], &right, 4);
    }
    return p;
}

}  // namespace tarvo::test
