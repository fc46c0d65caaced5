/*
 * Answers every codec call from a shared FakeCodecScript. Each call logs what it was handed and
 * returns the error or output queued in the script. The set-up calls go through step, which
 * appends the step name to steps in call order and fails only the step named in failing_step.
 * activate also appends to the same steps list, before any codec exists.
 */
#include "fakes/fake_h264_codec.h"

#include <algorithm>
#include <cstring>

namespace tarvo::test {

void FakeCodecScript::push_sample(std::vector<uint8_t> bytes, std::optional<int64_t> time,
                                  std::optional<bool> clean_point) {
    platform::CodecOutput out;
    out.kind = platform::CodecOutputKind::sample;
    out.provided = std::move(bytes);
    out.time = time;
    out.clean_point = clean_point;
    outputs.emplace_back(std::move(out));
}

platform::Result<void> FakeH264Codec::step(const char* name) {
    s_->steps.emplace_back(name);
    // The step is recorded before the check, so a failing step still appears in steps.
    if (s_->failing_step == name) return s_->step_error;
    return {};
}

platform::Result<void> FakeH264Codec::set_output_type(const platform::H264StreamFormat& f) {
    s_->output_format = f;
    return step("output");
}

platform::Result<void> FakeH264Codec::set_input_type(const platform::H264StreamFormat& f) {
    s_->input_format = f;
    return step("input");
}

bool FakeH264Codec::set_value(platform::CodecProperty property, uint32_t value) {
    s_->values.emplace_back(property, value);
    // The pair is logged even when refused, so tests see every attempted property.
    return !s_->refuse_values;
}

platform::Result<std::optional<platform::CodecEvent>> FakeH264Codec::next_event() {
    // An empty queue is success with no event, not an error.
    if (s_->events.empty()) return std::optional<platform::CodecEvent>();
    auto e = std::move(s_->events.front());
    s_->events.pop_front();
    return e;
}

platform::Result<void> FakeH264Codec::process_input(const platform::Nv12Frame&, int64_t time,
                                                                 int64_t duration) {
    // On a scripted input error the time and duration are not recorded.
    if (s_->input_error) return *s_->input_error;
    s_->input_times.push_back(time);
    s_->input_durations.push_back(duration);
    return {};
}

platform::Result<platform::CodecOutput> FakeH264Codec::process_output(std::span<uint8_t> supplied) {
    // The size is logged before the queue check, so calls that find an empty queue are counted
    // too.
    s_->supplied_sizes.push_back(supplied.size());
    // An empty queue yields a default-constructed output.
    if (s_->outputs.empty()) return platform::CodecOutput{};
    auto out = std::move(s_->outputs.front());
    s_->outputs.pop_front();
    if (out && out->kind == platform::CodecOutputKind::sample && !s_->info.provides_samples) {
        // A codec that fills the caller's buffer.
        size_t n = std::min(out->provided.size(), supplied.size());
        std::memcpy(supplied.data(), out->provided.data(), n);
        out->length = n;
        out->provided.clear();
    }
    return out;
}

platform::Result<void> FakeH264Codec::renegotiate_output() {
    // Counted even when the scripted error is returned.
    ++s_->renegotiations;
    if (s_->renegotiate_error) return *s_->renegotiate_error;
    return {};
}

platform::Result<std::unique_ptr<platform::H264Codec>> FakeH264Candidate::activate() {
    script_->steps.emplace_back("activate");
    // An activate error returns before a codec is built, so destroyed is never set by this
    // attempt.
    if (activate_error) return *activate_error;
    return std::unique_ptr<platform::H264Codec>(std::make_unique<FakeH264Codec>(script_));
}

}  // namespace tarvo::test
