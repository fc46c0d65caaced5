// A scripted H.264 codec for the encoder logic: the test decides which
// set-up step refuses, which events wait, what each output call returns and
// whether the codec provides its own samples, and reads back what the caller
// did. The script is shared, so it stays readable after the codec is gone.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/h264_codec.h"

namespace tarvo::test {

struct FakeCodecScript {
    // Set-up: the step that fails ("low_latency", "output", "input",
    // "begin"), with its error; set_value refuses everything when asked.
    std::string failing_step;
    platform::PlatformError step_error{0x80004005, "refusé"};
    bool refuse_values = false;

    // Streaming.
    std::deque<platform::Result<std::optional<platform::CodecEvent>>> events;
    std::deque<platform::Result<platform::CodecOutput>> outputs;
    platform::CodecOutputInfo info{false, 0};
    std::optional<platform::PlatformError> input_error;
    std::optional<platform::PlatformError> renegotiate_error;
    std::optional<std::vector<uint8_t>> header;

    // What the caller did.
    std::vector<std::string> steps;
    std::vector<std::pair<platform::CodecProperty, uint32_t>> values;
    platform::H264StreamFormat output_format, input_format;
    std::vector<int64_t> input_times;
    std::vector<int64_t> input_durations;
    std::vector<size_t> supplied_sizes;
    int renegotiations = 0;
    bool ended = false;
    bool destroyed = false;

    // Outputs as an encoder gives them: a sample written into the caller's
    // buffer (or provided, when info.provides_samples).
    void push_sample(std::vector<uint8_t> bytes, std::optional<int64_t> time, std::optional<bool> clean_point);
    void push_event(platform::CodecEvent e) { events.emplace_back(std::optional<platform::CodecEvent>(e)); }
};

class FakeH264Codec final : public platform::H264Codec {
public:
    explicit FakeH264Codec(std::shared_ptr<FakeCodecScript> script) : s_(std::move(script)) {}
    ~FakeH264Codec() override { s_->destroyed = true; }

    platform::Result<void> set_low_latency() override { return step("low_latency"); }
    platform::Result<void> set_output_type(const platform::H264StreamFormat& f) override;
    platform::Result<void> set_input_type(const platform::H264StreamFormat& f) override;
    bool set_value(platform::CodecProperty property, uint32_t value) override;
    platform::Result<void> begin_streaming() override { return step("begin"); }
    platform::Result<std::optional<platform::CodecEvent>> next_event() override;
    platform::Result<void> process_input(const platform::Nv12Frame& frame, int64_t time,
                                                      int64_t duration) override;
    platform::CodecOutputInfo output_info() override { return s_->info; }
    platform::Result<platform::CodecOutput> process_output(std::span<uint8_t> supplied) override;
    platform::Result<void> renegotiate_output() override;
    std::optional<std::vector<uint8_t>> sequence_header() override { return s_->header; }
    void end_streaming() override { s_->ended = true; }

private:
    platform::Result<void> step(const char* name);
    std::shared_ptr<FakeCodecScript> s_;
};

class FakeH264Candidate final : public platform::H264CodecCandidate {
public:
    FakeH264Candidate(std::optional<std::string> name, std::optional<uint64_t> adapter,
                      std::shared_ptr<FakeCodecScript> script = std::make_shared<FakeCodecScript>())
        : name_(std::move(name)), adapter_(adapter), script_(std::move(script)) {}

    std::optional<std::string> friendly_name() const override { return name_; }
    std::optional<uint64_t> adapter_id() const override { return adapter_; }
    platform::Result<std::unique_ptr<platform::H264Codec>> activate() override;

    std::optional<platform::PlatformError> activate_error;
    const std::shared_ptr<FakeCodecScript>& script() const { return script_; }

private:
    std::optional<std::string> name_;
    std::optional<uint64_t> adapter_;
    std::shared_ptr<FakeCodecScript> script_;
};

}  // namespace tarvo::test
