// A scripted display and a scripted encoder for the capture/encode loop, with
// a simulated clock: each sleep returns at once and moves the clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/capture_loop.h"

namespace tarvo::test {

// The scripted state of one capture target, held in FakeDisplay::targets and looked up through the
// shared display on every call, so a test can change it between grabs.
struct FakeTarget {
    int32_t width = 640;
    int32_t height = 360;
    bool exists = true;
    bool minimised = false;
    int presents = -1;  // pictures it still shows; -1: one per grab, for ever
    int skip_first = 0;  // grabs with nothing before the first picture
    std::optional<platform::PlatformError> open_error;
    std::optional<platform::PlatformError> grab_error;
    int fail_after = -1;  // grabs that succeed before grab_error comes; -1: it comes at once
    // When not empty: grab n brings a picture filled with shades[n], or
    // nothing new for -1 and after the last one.
    std::vector<int> shades;
    // Index into shades. It advances only for grabs that pass the earlier checks while shades is
    // not empty.
    size_t grabs = 0;
};

inline FakeTarget target_of(int32_t width, int32_t height) {
    FakeTarget t;
    t.width = width;
    t.height = height;
    return t;
}

// Shared by the rig, the device and every source. Lookups use operator[], so an unscripted id gets
// a default 640×360 existing target.
struct FakeDisplay {
    std::map<uint64_t, FakeTarget> targets;  // 0: the screen
    int opened = 0;                          // sources opened
    // When set, the rig's open_device returns this error in place of a device.
    std::optional<platform::PlatformError> device_error;
};

class FakeSource final : public platform::CaptureSource {
public:
    FakeSource(std::shared_ptr<FakeDisplay> display, uint64_t target) : d_(std::move(display)), target_(target) {}
    // Checks run in a fixed order: grab error, fail_after countdown, skip_first, presents and
    // exists, then shades. With fail_after 2, grabs one and two count it down to 0 and succeed,
    // and grab three returns grab_error. An empty optional means nothing new.
    platform::Result<std::optional<platform::GrabbedPicture>> grab() override {
        FakeTarget& t = d_->targets[target_];
        if (t.grab_error && t.fail_after <= 0) return *t.grab_error;
        if (t.fail_after > 0) --t.fail_after;
        if (t.skip_first > 0) {
            --t.skip_first;
            return std::optional<platform::GrabbedPicture>();
        }
        // presents -1 never reaches 0, so it gives a picture on every grab.
        if (t.presents == 0 || !t.exists) return std::optional<platform::GrabbedPicture>();
        if (t.presents > 0) --t.presents;
        uint8_t shade = 0x40;
        if (!t.shades.empty()) {
            const size_t n = t.grabs++;
            if (n >= t.shades.size() || t.shades[n] < 0) return std::optional<platform::GrabbedPicture>();
            shade = uint8_t(t.shades[n]);
        }
        // pixels_ belongs to the source and is refilled on each grab, so a returned picture points
        // at memory valid only until the next grab. Each pixel is 4 bytes of the same shade.
        pixels_.assign(size_t(t.width) * t.height * 4, shade);
        platform::GrabbedPicture p{{pixels_.data(), uint32_t(t.width) * 4, uint32_t(t.width), uint32_t(t.height)},
                                   t.width, t.height};
        return std::optional<platform::GrabbedPicture>(p);
    }
    // Reads the live target, so a size change made by a test shows here at once.
    std::pair<int32_t, int32_t> content_size() const override {
        const FakeTarget& t = d_->targets[target_];
        return {t.width, t.height};
    }
    // Accepts any size, changes nothing and succeeds.
    platform::Result<void> recreate(int32_t, int32_t) override { return {}; }

private:
    std::shared_ptr<FakeDisplay> d_;
    uint64_t target_;
    std::vector<uint8_t> pixels_;
};

class FakeCaptureDevice final : public platform::CaptureDevice {
public:
    explicit FakeCaptureDevice(std::shared_ptr<FakeDisplay> display) : d_(std::move(display)) {}
    std::optional<uint64_t> adapter_id() const override { return std::nullopt; }
    // Fails with the target's open_error if set. Otherwise it counts the open and returns a new
    // source; the second argument is ignored.
    platform::Result<std::unique_ptr<platform::CaptureSource>> open_source(uint64_t target, int64_t) override {
        FakeTarget& t = d_->targets[target];
        if (t.open_error) return *t.open_error;
        ++d_->opened;
        return std::unique_ptr<platform::CaptureSource>(std::make_unique<FakeSource>(d_, target));
    }
    // Unknown windows are inserted as defaults and so report existing and not minimised.
    bool window_exists(uint64_t window) override { return d_->targets[window].exists; }
    bool window_minimised(uint64_t window) override { return d_->targets[window].minimised; }

private:
    std::shared_ptr<FakeDisplay> d_;
};

// An encoder that asks for one more input after each input and hands back one
// access unit per input, a keyframe every `gop` frames.
struct PacedCodecState {
    // The number of need_input events queued by begin_streaming.
    uint32_t credits_at_start = 2;
    // An output is a keyframe when the count of outputs already taken is a multiple of gop.
    uint32_t gop = 30;
    // Returned as-is by sequence_header; nullopt makes the codec report none.
    std::optional<std::vector<uint8_t>> header = std::vector<uint8_t>{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2};
    std::function<bool(size_t)> give_credit_back;  // after input n (1, 2, …); empty: always
    std::function<void(size_t)> on_input;           // after input n
    std::function<bool()> pending_credit_due;       // a withheld credit comes back when this says so

    // Per input, in order: time, duration, size and first luma sample.
    std::vector<int64_t> times;
    std::vector<int64_t> durations;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    std::vector<uint8_t> lumas;  // the first Y sample of each input
    // With in_place, pictures are drawn into the codec's own frame: `drawn`
    // counts the frames handed out to be drawn (a repeat draws nothing).
    bool in_place = false;
    size_t drawn = 0;
    // True while own has been handed out by input_frame and not yet processed.
    bool staged = false;
    platform::Nv12Frame own;
    platform::H264StreamFormat format;
    // Credits held back because give_credit_back returned false; pending_credit_due releases them
    // one per next_event call.
    int withheld = 0;
    bool ended = false;
    std::deque<platform::CodecEvent> events;
    // Times of inputs whose output is not yet taken, oldest first.
    std::deque<int64_t> outputs;
};

class PacedCodec final : public platform::H264Codec {
public:
    explicit PacedCodec(std::shared_ptr<PacedCodecState> s) : s_(std::move(s)) {}
    platform::Result<void> set_low_latency() override { return {}; }
    platform::Result<void> set_output_type(const platform::H264StreamFormat& f) override {
        s_->format = f;
        return {};
    }
    platform::Result<void> set_input_type(const platform::H264StreamFormat&) override {
        return {};
    }
    bool set_value(platform::CodecProperty, uint32_t) override { return true; }
    platform::Result<void> begin_streaming() override {
        // Queues credits_at_start need_input events; none come before this call.
        for (uint32_t i = 0; i < s_->credits_at_start; ++i) s_->events.push_back(platform::CodecEvent::need_input);
        return {};
    }
    platform::Result<std::optional<platform::CodecEvent>> next_event() override {
        // A withheld credit due now is delivered ahead of anything already queued.
        if (s_->withheld > 0 && s_->pending_credit_due && s_->pending_credit_due()) {
            --s_->withheld;
            return std::optional<platform::CodecEvent>(platform::CodecEvent::need_input);
        }
        // An empty optional means no event is pending.
        if (s_->events.empty()) return std::optional<platform::CodecEvent>();
        auto e = s_->events.front();
        s_->events.pop_front();
        return std::optional<platform::CodecEvent>(e);
    }
    // Records the input, then queues have_output before any need_input, so a loop draining events
    // in order sees the output first. on_input runs last, after the queues are updated.
    platform::Result<void> process_input(const platform::Nv12Frame& frame, int64_t time,
                                                      int64_t duration) override {
        s_->times.push_back(time);
        s_->durations.push_back(duration);
        s_->sizes.emplace_back(frame.width, frame.height);
        s_->lumas.push_back(frame.y.empty() ? 0 : frame.y[0]);
        s_->outputs.push_back(time);
        s_->events.push_back(platform::CodecEvent::have_output);
        const size_t n = s_->times.size();
        if (!s_->give_credit_back || s_->give_credit_back(n)) s_->events.push_back(platform::CodecEvent::need_input);
        else ++s_->withheld;
        if (s_->on_input) s_->on_input(n);
        return {};
    }
    // Without in_place this returns no frame. Otherwise the first call after each processed input
    // allocates own at the output size, fills Y with 1 and counts it in drawn. Later calls before
    // processing return the same planes uncounted.
    platform::Result<std::optional<platform::Nv12Planes>> input_frame() override {
        if (!s_->in_place) return std::optional<platform::Nv12Planes>();
        if (!s_->staged) {
            // Garbage to draw over: a frame handed out and not drawn shows.
            s_->own.allocate(s_->format.width, s_->format.height);
            std::fill(s_->own.y.begin(), s_->own.y.end(), uint8_t(1));
            s_->staged = true;
            ++s_->drawn;
        }
        return std::optional<platform::Nv12Planes>(s_->own.planes());
    }
    platform::Result<void> process_input_in_place(int64_t time, int64_t duration) override {
        // With nothing staged, this reprocesses own as a repeat if any input came before, and
        // fails otherwise.
        if (!s_->staged && s_->times.empty()) return platform::PlatformError{22, "rien à répéter"};
        s_->staged = false;
        // lumas then records own's first Y sample: 1 if nothing was drawn over it.
        return process_input(s_->own, time, duration);
    }
    platform::CodecOutputInfo output_info() override { return {true, 0}; }
    platform::Result<platform::CodecOutput> process_output(std::span<uint8_t>) override {
        platform::CodecOutput out;
        // With no output pending, a default CodecOutput is returned.
        if (s_->outputs.empty()) return out;
        // times.size() - outputs.size() counts outputs already taken. With gop 30, the 1st, 31st
        // and 61st outputs are keyframes.
        const bool key = (s_->times.size() - s_->outputs.size()) % s_->gop == 0;
        out.kind = platform::CodecOutputKind::sample;
        // A keyframe payload starts with the same bytes as the default header.
        if (key) out.provided = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 0x88};
        else out.provided = {0, 0, 0, 1, 0x41, 0x88};
        out.time = s_->outputs.front();
        out.clean_point = key;
        s_->outputs.pop_front();
        return out;
    }
    platform::Result<void> renegotiate_output() override { return {}; }
    std::optional<std::vector<uint8_t>> sequence_header() override { return s_->header; }
    // Lets a test see that end_streaming was called.
    void end_streaming() override { s_->ended = true; }

private:
    std::shared_ptr<PacedCodecState> s_;
};

// Every codec it activates shares one PacedCodecState, so a test reads all inputs through the
// rig's codec field.
class PacedCandidate final : public platform::H264CodecCandidate {
public:
    PacedCandidate(std::string name, std::shared_ptr<PacedCodecState> s) : name_(std::move(name)), s_(std::move(s)) {}
    std::optional<std::string> friendly_name() const override { return name_; }
    std::optional<uint64_t> adapter_id() const override { return std::nullopt; }
    platform::Result<std::unique_ptr<platform::H264Codec>> activate() override {
        // refuse, when set, makes every activation fail with that error.
        if (refuse) return *refuse;
        return std::unique_ptr<platform::H264Codec>(std::make_unique<PacedCodec>(s_));
    }
    std::optional<platform::PlatformError> refuse;

private:
    std::string name_;
    std::shared_ptr<PacedCodecState> s_;
};

// The simulated capture clock. A zero sleep still moves it by one tick, as a
// real one takes some time.
struct FakeCaptureClock {
    // sleep adds ten ticks per microsecond, so t counts 100 ns ticks.
    int64_t t = 1'000'000'000;
    std::vector<int64_t> sleeps;  // µs
    std::function<void(size_t)> on_sleep;  // after sleep n (1, 2, …)
    void sleep(int64_t us) {
        sleeps.push_back(us);
        // sleep(5) adds 50 ticks. A zero or negative sleep adds 1.
        t += us > 0 ? us * 10 : 1;
        if (on_sleep) on_sleep(sleeps.size());
    }
    // A sleep to an absolute time, landing on it exactly.
    void sleep_to(int64_t due) {
        // Records the wait rounded up to microseconds: 95 ticks ahead gives (95 + 9) / 10 = 10. A
        // past due gives zero or a negative value.
        sleeps.push_back((due - t + 9) / 10);
        // The clock never stays still: a due time already passed still moves t by one tick.
        t = std::max(due, t + 1);
        if (on_sleep) on_sleep(sleeps.size());
    }
};

// A display, an encoder, a clock and a log, ready to be handed to the loop.
struct CaptureRig {
    // Held by shared_ptr so the lambdas built by environment() and the test see the same objects
    // after it returns.
    std::shared_ptr<FakeDisplay> display = std::make_shared<FakeDisplay>();
    std::shared_ptr<PacedCodecState> codec = std::make_shared<PacedCodecState>();
    std::shared_ptr<FakeCaptureClock> clock = std::make_shared<FakeCaptureClock>();
    std::shared_ptr<std::vector<std::string>> logs = std::make_shared<std::vector<std::string>>();
    bool no_encoder = false;
    std::optional<platform::PlatformError> encoder_refusal;
    bool real_clock = false;

    // The shared objects stay live, but no_encoder and encoder_refusal are copied when this is
    // called, so later changes need a new call. With real_clock, now and the sleeps are left as
    // CaptureEnvironment's defaults.
    CaptureEnvironment environment() {
        CaptureEnvironment env;
        auto display_ = display;
        env.open_device = [display_]() -> platform::Result<GpuDevice> {
            if (display_->device_error) return *display_->device_error;
            GpuDevice gpu;
            gpu.device = std::make_unique<FakeCaptureDevice>(display_);
            return gpu;
        };
        auto codec_ = codec;
        bool none = no_encoder;
        auto refusal = encoder_refusal;
        env.encoders = [codec_, none, refusal] {
            H264Candidates c;
            // With no_encoder, the list of candidates is empty.
            if (none) return c;
            auto candidate = std::make_unique<PacedCandidate>("Encodeur de test", codec_);
            candidate->refuse = refusal;
            c.push_back(std::move(candidate));
            return c;
        };
        if (!real_clock) {
            auto clock_ = clock;
            env.now = [clock_] { return clock_->t; };
            env.sleep_us = [clock_](int64_t us) { clock_->sleep(us); };
            env.sleep_until = [clock_](int64_t due) { clock_->sleep_to(due); };
        }
        auto logs_ = logs;
        env.log = [logs_](std::string_view line) { logs_->emplace_back(line); };
        return env;
    }

    // Counts log lines equal to line.
    size_t count_log(const std::string& line) const {
        size_t n = 0;
        for (const auto& l : *logs) n += l == line;
        return n;
    }
    bool logged_prefix(const std::string& prefix) const {
        for (const auto& l : *logs) {
            // rfind(prefix, 0) == 0 holds only when the line starts with prefix.
            if (l.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
};

}  // namespace tarvo::test
